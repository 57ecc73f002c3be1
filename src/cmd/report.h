// The error report: a small JSON file of counts and states that a person
// can attach to a bug report, written into the folder reports of the
// machine home. It holds no log text, no usage row and no secret: only the
// build, provider counts of the configuration, outcome and refusal counts of
// the newest usage rows, the categories of the last log lines (by the exact
// beginnings of a few known messages) and whether the service answers.
//
// Thread safety: the functions keep no state and may run on any thread;
// the report of one call belongs to its caller.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "gateway/usage/usage_row.h"

namespace vastolin::gateway {
class UsageLedger;
}

namespace vastolin::cmd {

inline constexpr std::string_view kReportsFolder = "reports";
// How many of the newest usage rows and of the last log lines are counted.
inline constexpr size_t kReportRows = 1000;
inline constexpr size_t kReportLogLines = 200;
// A log line longer than this ends the reading of the log.
inline constexpr size_t kReportMaxLogLine = 64 << 10;
// The time limit of the report's /healthz request.
inline constexpr base::Duration kReportHealthTimeout = std::chrono::seconds(3);

// The beginnings of log messages that name a category, tried in order; a
// line that begins with none is "other".
extern const std::vector<std::string_view> logLineAllowList;

struct errorReport {
  std::string version{};
  std::string commit{};
  std::string osArch{};
  int64_t providerCount = 0;         // entries after the key split, disabled ones included
  int64_t enabledProviderCount = 0;
  int64_t keylessProviderCount = 0;  // entries without api_key_env
  std::map<std::string, int64_t> outcomes{};   // "provider/outcome" to rows
  std::map<std::string, int64_t> refusals{};   // refusal code to rows
  std::map<std::string, int64_t> logLines{};   // category to lines
  std::string healthz{};        // "service_up" or "service_down"
  std::string configStatus{};   // "loaded" or "load_failed"
  std::string ledgerStatus{};   // "loaded" or "absent"
  base::Time at{};              // when it was made; names the file, is not written into it

  // The members in their order, the maps with sorted keys.
  nlohmann::ordered_json toJSON() const;
};

// The category of one log line: the logger's date and time (26 bytes, with
// "/" at 4 and 7 and ":" at 13 and 16) and the blanks after it cut off, the
// first entry of logLineAllowList the rest begins with, byte for byte; else
// "other".
std::string categorizeLogLine(std::string_view line);

// Category to count over the last kReportLogLines lines of the file (a
// carriage return before a line feed dropped); an over-long line ends the
// reading there. Empty when the file cannot be opened. No line text is kept.
std::map<std::string, int64_t> readLogWithAllowList(const std::string& path);

// The newest kReportRows rows of the ledger, oldest first, read page by page
// from its first row.
std::vector<gateway::UsageRow> newestRows(const gateway::UsageLedger& ledger);

// "service_up" when base + "/healthz" answers 200 within kReportHealthTimeout,
// else "service_down"; an empty base is down.
std::string checkHealthz(const std::string& base);

// The report of home, with healthBase the service's address ("http://host:
// port") and now its time. Never fails: what cannot be read is a state of
// the report.
errorReport buildReport(const std::string& home, const std::string& healthBase, base::Time now);

// Writes <home>/reports/report-YYYYMMDDTHHMMSSZ.json (named by the report's
// time) created exclusively with mode 0600: the JSON indented by two blanks
// and a line feed, synced. The path, or the error; a file written in part is
// left in place.
base::Result<std::string> writeReport(const errorReport& report, const std::string& home);

// `vastolin report`: the report of home written, its path on out.
base::Error runReport(const std::string& home, std::ostream& out);

}  // namespace vastolin::cmd
