/*
 * Collects a diagnostic report about a home and writes it as a JSON file whose path is printed.
 * buildReport gathers four independent parts: configuration counts, outcomes of the newest usage
 * rows, categories of the last log lines and the answer of /healthz. A part that fails becomes a
 * status word or an empty count, so a broken home still yields a report. Log text is reduced to
 * fixed categories before it is counted, and writeReport is the step that can fail.
 */
#include "cmd/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/time_format.h"
#include "cmd/dispatch.h"
#include "cmd/listen.h"
#include "cmd/log_file.h"
#include "cmd/probe_status.h"
#include "cmd/version.h"
#include "gateway/assembly/load_config.h"
#include "gateway/config/config.h"
#include "gateway/usage/usage_ledger.h"
#include "net/client.h"

namespace vastolin::cmd {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kOtherCategory = "other";
constexpr std::string_view kServiceUp = "service_up";
constexpr std::string_view kServiceDown = "service_down";
// The logger's "2006/01/02 15:04:05.000000 ".
constexpr size_t kLogStampBytes = 26;
constexpr size_t kLogReadChunk = 64 << 10;

// The index of a line's category in logLineAllowList; its size for "other".
size_t categoryIndex(std::string_view line) {
  // The size test keeps the fixed positions and the 26-byte cut within the line. In "2026/12/14
  // 14:05:12.000123 request routed" the cut ends after the microseconds, and the blank that
  // follows goes with the next step. A line without this shape is matched from its first byte.
  if (line.size() > kLogStampBytes - 1 && line[4] == '/' && line[7] == '/' && line[13] == ':' && line[16] == ':') {
    line.remove_prefix(kLogStampBytes);
    // A line of nothing but blanks makes the search return npos; the minimum turns that into the
    // line's length, so the line becomes empty.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
  }
  for (size_t i = 0; i < logLineAllowList.size(); ++i)
    if (line.starts_with(logLineAllowList[i])) return i;
  return logLineAllowList.size();
}

std::string categoryName(size_t index) {
  return std::string(index < logLineAllowList.size() ? logLineAllowList[index] : kOtherCategory);
}

// The categories of the last kReportLogLines lines, oldest first, kept in a
// ring so that a long log costs no more than its last lines.
class categoryRing {
 public:
  // While the ring fills, next_ stays 0, which is where the oldest entry lies once it is full.
  // From then on each new category replaces the oldest. With room for three, adding a, b, c, d
  // leaves d, b, c.
  void add(size_t category) {
    if (ring_.size() < kReportLogLines) {
      ring_.push_back(category);
      return;
    }
    ring_[next_] = category;
    next_ = (next_ + 1) % kReportLogLines;
  }
  // Order does not matter for counting, so the ring is read from its first slot and not from
  // next_. Categories without a line do not appear.
  std::map<std::string, int64_t> counts() const {
    std::map<std::string, int64_t> out;
    for (size_t c : ring_) ++out[categoryName(c)];
    return out;
  }

 private:
  std::vector<size_t> ring_;
  size_t next_ = 0;
};

// "20261214T140512Z".
std::string compactUTC(base::Time t) {
  std::string text = base::FormatRFC3339(t);
  std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
  return text;
}

// The fsync makes a late disk error show up as a failure here, before the path of the report is
// given to the user.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  if (Error err = base::WriteAll(fd, data, path)) return err;
  if (::fsync(fd) != 0) return base::OSError("sync " + path, errno);
  return {};
}

}  // namespace

// These phrases and "other" are the only log-derived text that can enter the report. Adding one
// here makes it a key of the output, so it must be a fixed phrase without user data. The first
// match in this order wins.
const std::vector<std::string_view> logLineAllowList = {
    "start failed:",
    "starting version=",
    "invalid chat request json",
    "invalid chat message",
    "request failed",
    "stream failed after response began",
    "request routed",
};

// The ordered type keeps the fields in this order. The time of the report is not among them; it
// appears in the file name.
nlohmann::ordered_json errorReport::toJSON() const {
  return nlohmann::ordered_json{
      {"version", version},
      {"vastolin_commit", commit},
      {"os_arch", osArch},
      {"provider_count", providerCount},
      {"enabled_provider_count", enabledProviderCount},
      {"keyless_provider_count", keylessProviderCount},
      {"per_provider_outcome_counts", outcomes},
      {"recent_refusal_categories", refusals},
      {"last_service_log_lines", logLines},
      {"healthz_status", healthz},
      {"config_status", configStatus},
      {"ledger_status", ledgerStatus},
  };
}

std::string categorizeLogLine(std::string_view line) { return categoryName(categoryIndex(line)); }

// Reads the whole file in chunks and keeps only the current line and the ring in memory. A log
// that cannot be opened gives an empty map, and a read error ends the loop like the end of the
// file, with the counts so far.
std::map<std::string, int64_t> readLogWithAllowList(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  base::FdCloser closer(fd);
  categoryRing ring;
  std::string line;  // the line being read; only its category outlives it
  std::string chunk(kLogReadChunk, '\0');
  // False for an over-long line, which ends the reading uncounted.
  auto endLine = [&] {
    if (line.ends_with('\r')) line.pop_back();
    if (line.size() > kReportMaxLogLine) return false;
    ring.add(categoryIndex(line));
    line.clear();
    return true;
  };
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view rest(chunk.data(), static_cast<size_t>(n));
    while (!rest.empty()) {
      const size_t lf = rest.find('\n');
      // A line may span several chunks, so each piece is appended. Without a line feed substr
      // takes all that is left, and the line goes on with the next read.
      line.append(rest.substr(0, lf));
      // Longer than any line that may count, even with a carriage return.
      if (line.size() > kReportMaxLogLine + 1) return ring.counts();
      if (lf == std::string_view::npos) break;
      if (!endLine()) return ring.counts();
      rest.remove_prefix(lf + 1);
    }
  }
  // The last line may lack its line feed, for example while the service is still writing it; it
  // counts all the same.
  if (!line.empty()) (void)endLine();
  return ring.counts();
}

// Walks all pages and keeps the last kReportRows rows. With a limit of 100 and pages of 100 and 30
// rows, the first 30 are dropped after the second page. An error ends the walk with the rows
// gathered so far.
std::vector<gateway::UsageRow> newestRows(const gateway::UsageLedger& ledger) {
  std::vector<gateway::UsageRow> rows;
  std::string cursor;
  for (;;) {
    gateway::UsagePage page = ledger.Page(base::Time{}, cursor, static_cast<int>(kReportRows), "");
    if (page.err) break;
    rows.insert(rows.end(), std::make_move_iterator(page.rows.begin()), std::make_move_iterator(page.rows.end()));
    if (rows.size() > kReportRows) rows.erase(rows.begin(), rows.end() - static_cast<ptrdiff_t>(kReportRows));
    // A cursor that does not move would fetch the same page for ever, so it ends the loop even if
    // more is claimed.
    if (!page.more || page.next == cursor) break;
    cursor = std::move(page.next);
  }
  return rows;
}

// Answers with a word and never with an error. An empty base, a failed request and any status but
// 200 all count as down; the body is closed unread.
std::string checkHealthz(const std::string& base) {
  if (base.empty()) return std::string(kServiceDown);
  net::ClientOptions options;
  options.proxy = "";
  options.connect_timeout = kReportHealthTimeout;
  const net::HTTPClient client(options);
  net::ClientRequest req;
  req.url = base + "/healthz";
  req.timeout = kReportHealthTimeout;
  auto resp = client.Do(base::Context::Background(), req);
  if (!resp) return std::string(kServiceDown);
  resp->body->Close();
  return std::string(resp->status == 200 ? kServiceUp : kServiceDown);
}

errorReport buildReport(const std::string& home, const std::string& healthBase, base::Time now) {
  errorReport r{.version = std::string(BuildVersion()),
                .commit = std::string(BuildCommit()),
                .osArch = std::string(BuildPlatform()),
                .at = now};

  // When loading fails, the provider counts are left untouched and config_status tells why they
  // say nothing.
  if (auto cfg = gateway::LoadConfig(home + "/ai.yaml", home + "/keys.env")) {
    r.configStatus = "loaded";
    for (const gateway::ProviderEntry& e : (*cfg)->settings().Providers) {
      ++r.providerCount;
      if (e.Enabled) ++r.enabledProviderCount;
      if (e.APIKeyEnv.empty()) ++r.keylessProviderCount;
    }
  } else {
    r.configStatus = "load_failed";
  }

  // Replaced only once the ledger has opened, so it also stands when the directory exists but the
  // ledger in it does not open.
  r.ledgerStatus = "absent";
  if (const std::string usageDir = home + "/usage"; dirExists(usageDir)) {
    if (auto ledger = gateway::OpenUsageLedger(usageDir)) {
      r.ledgerStatus = "loaded";
      for (const gateway::UsageRow& row : newestRows(**ledger)) {
        // The key joins provider and outcome, with a fallback for each empty half; a row with
        // neither counts as "unknown/other".
        ++r.outcomes[fmt::format("{}/{}", row.Provider.empty() ? "unknown" : row.Provider,
                                 row.Outcome.empty() ? "other" : row.Outcome)];
        // A row adds to at most one refusal: its code when it has one, else "other" if it was
        // finally refused.
        if (!row.RefusalCode.empty())
          ++r.refusals[row.RefusalCode];
        else if (row.FinalOutcome == "refused")
          ++r.refusals[std::string(kOtherCategory)];
      }
      (void)(*ledger)->Close();
    }
  }

  r.logLines = readLogWithAllowList(home + "/" + std::string(kLogFile));
  r.healthz = checkHealthz(healthBase);
  return r;
}

// The JSON text is made before the file is opened, so a failure to encode leaves no file behind.
Result<std::string> writeReport(const errorReport& report, const std::string& home) {
  const std::string dir = home + "/" + std::string(kReportsFolder);
  if (Error err = base::MkdirAll(dir, 0700)) return Fail(err);
  const std::string path = fmt::format("{}/report-{}.json", dir, compactUTC(report.at));
  auto text = base::WriteJSON(report.toJSON(), {.indent = 2});
  if (!text) return Fail(text.error());

  // O_EXCL never overwrites: a second report with the same time stamp has the same name and fails
  // here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::OSError("open " + path, errno));
  Error err;
  // The mode given to open is reduced by the umask; this sets exactly 0600 whatever the umask is.
  if (::fchmod(fd, 0600) != 0) err = base::OSError("chmod " + path, errno);
  if (!err) err = writeAll(fd, *text + "\n", path);
  // The descriptor is closed on success and failure alike, and the first error is the one
  // returned.
  if (::close(fd) != 0 && !err) err = base::OSError("close " + path, errno);
  if (err) return Fail(err);
  return path;
}

// A service that does not answer is part of the report and no failure; errors come from writing
// the file or flushing the output.
Error runReport(const std::string& home, std::ostream& out) {
  const std::string healthBase = "http://" + resolveListen("", home);
  auto path = writeReport(buildReport(home, healthBase, base::Now()), home);
  if (!path) return path.error();
  out << *path << '\n';
  return flushed(out);
}

}  // namespace vastolin::cmd
