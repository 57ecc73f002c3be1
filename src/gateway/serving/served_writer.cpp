#include "gateway/serving/served_writer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/text.h"
#include "gateway/serving/usage_header_internal.h"

namespace vastolin::gateway {

using namespace internal;

std::string headerText(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) c = ' ';
  }
  return out;
}

void setServedHeaders(net::Headers& headers, std::string_view requested, std::string_view provider,
                      std::string_view model, std::string_view tier) {
  headers.Set(kProviderHeader, headerText(provider));
  headers.Set(kModelHeader, headerText(model));
  headers.Set(kTierHeader, headerText(shownTier(tier, model)));
  const std::string_view trimmed = base::TrimSpace(requested);
  if (!trimmed.empty()) headers.Set(kRequestedModelHeader, headerText(trimmed));
}

void setDegradedHeader(net::Headers& headers, const servedRoute* sr) {
  const std::string degraded = servedDegraded(sr);
  if (!degraded.empty()) headers.Set(kDegradedHeader, degraded);
}

void setRouteHeaders(net::ResponseWriter& w, std::string_view requested, const PrepareResult& prepare,
                     base::Duration elapsed, const ai::Response& response) {
  net::Headers& h = w.Header();
  setServedHeaders(h, requested, response.Provider, response.Model, response.Tier);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  h.Set(kLatencyHeader, std::to_string(std::max<int64_t>(0, ms)));
  setUsageHeader(h, usageBytesSaved(prepare), response.Answer.Usage.CachedPromptTokens, response.Answer.Usage.CacheCreationTokens);
}

servedWriter::servedWriter(net::ResponseWriter& w, std::shared_ptr<servedRoute> sr, std::string requested,
                           PrepareResult prepare)
    : w_(w), sr_(std::move(sr)), requested_(std::move(requested)), prepare_(prepare) {}

void servedWriter::apply(int status) {
  if (applied_) return;
  applied_ = true;
  net::Headers& h = w_.Header();
  if (sr_ != nullptr) {
    const servedRoute::routeSnapshot route = sr_->snapshot();
    if (route.set) setServedHeaders(h, requested_, route.provider, route.model, route.tier);
  }
  setDegradedHeader(h, sr_.get());
  if (status == 200) setUsageHeader(h, usageBytesSaved(prepare_), std::nullopt, std::nullopt);
}

void servedWriter::WriteHeader(int status) {
  // A code the writer ignores fixes nothing, so it must not decide the
  // headers either.
  if (status >= 200 && status <= 999) apply(status);
  w_.WriteHeader(status);
}

base::Error servedWriter::Write(std::string_view data) {
  apply(200);
  return w_.Write(data);
}

base::Error servedWriter::Flush() {
  apply(200);
  return w_.Flush();
}

deadlineWriter::deadlineWriter(net::ResponseWriter& w, base::Duration perWrite, base::NowFunc now)
    : w_(w), perWrite_(perWrite), now_(std::move(now)) {}

base::Error deadlineWriter::Write(std::string_view data) {
  w_.SetWriteDeadline((now_ ? now_() : base::Now()) + perWrite_);
  return w_.Write(data);
}

namespace {

bool onlyCR(std::string_view s) { return s.find_first_not_of('\r') == std::string_view::npos; }

// Reads a stream written in pieces as lines, as the relay reads them: a
// line ends at a line feed and is blank when it holds nothing but carriage
// returns before it. An event ends at a blank line that follows lines of
// its own; a blank line after another (such as the one that follows a data
// line the model rewrite already ended with two line feeds) ends nothing.
// Reads data on from where the stream stood (the open line blank so far,
// non-blank lines since the last event's end); true when an event ended in
// it.
bool endsEvent(bool& lineBlank, bool& eventOpen, std::string_view data) {
  bool ended = false;
  size_t from = 0;
  for (size_t lf = data.find('\n'); lf != std::string_view::npos; lf = data.find('\n', from)) {
    if (lineBlank && onlyCR(data.substr(from, lf - from))) {
      ended = ended || eventOpen;
      eventOpen = false;
    } else {
      eventOpen = true;
    }
    lineBlank = true;
    from = lf + 1;
  }
  lineBlank = lineBlank && onlyCR(data.substr(from));
  return ended;
}

}  // namespace

base::Error flushWriter::Write(std::string_view data) {
  base::Error err = dst_.Write(data);
  if (!err) n_->fetch_add(static_cast<int64_t>(data.size()));
  if (reply_ == nullptr || data.empty()) return err;
  const bool ended = endsEvent(lineBlank_, eventOpen_, data);
  // Only a write that ends a line is known to be followed by the rest of
  // its event (or by the next event, after an empty line).
  if (!err && !ended && data.back() == '\n') {
    held_ = true;
    return err;
  }
  held_ = false;
  base::Error flushErr = reply_->Flush();
  if (!err) err = std::move(flushErr);
  return err;
}

base::Error flushWriter::flushHeld() {
  if (!held_ || reply_ == nullptr) return {};
  held_ = false;
  return reply_->Flush();
}

servedStream beginServedStream(const base::Context& ctx, net::ResponseWriter& w, std::shared_ptr<servedRoute> sr,
                               std::string_view requested, base::Duration perWrite) {
  net::Headers& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  PrepareResult prepare;
  if (const attemptTrace* rec = attemptTraceIn(ctx); rec != nullptr) prepare = rec->prepare;
  servedStream out;
  // The router lets a failed attempt's held bytes through after the route
  // that sent them has been cleared: they still name it.
  out.ctx = ai::WithStreamRouteObserver(
      withServedRouteFor(ctx, sr, requested),
      [sr](const std::string& provider, const std::string& model, const ai::ProviderTier& tier) {
        if (sr != nullptr) sr->begin(provider, model, tier);
      });
  out.writer = std::make_unique<servedWriter>(w, std::move(sr), std::string(requested), prepare);
  out.deadline = std::make_unique<deadlineWriter>(*out.writer, perWrite);
  out.sink = std::make_unique<flushWriter>(*out.deadline, out.writer.get());
  return out;
}

}  // namespace vastolin::gateway
