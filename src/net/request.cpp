/*
 * Turns the parts of a received request into a Request and answers its handler from there. Make
 * escapes stray characters in the target, parses it, and fills path, host and query at once; the
 * body stays in its source until Read, ReadBody or ParseForm asks for it. Those three share
 * body_done_ and body_err_, so bytes taken through one are gone for the others, and a failed read
 * is reported again to later readers. FormValue looks in the parsed form first, then in the query.
 */
#include "net/request.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_encoded_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url_view.hpp>

#include "net/address.h"

namespace vastolin::net {

namespace {
const base::ContextKey<internal::clientGoneMark> kClientGoneKey{"client gone"};
}  // namespace

// A context without the mark gives false, so false may also mean that it does not come from a
// served request.
bool ClientGone(const base::Context& ctx) {
  const internal::clientGoneMark* mark = ctx.Value(kClientGoneKey);
  return mark != nullptr && mark->gone->load();
}

base::Context internal::WithClientGoneMark(const base::Context& parent, const clientGoneMark& mark) {
  return base::WithValue(parent, kClientGoneKey, mark);
}


using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

namespace urls = boost::urls;

namespace {

constexpr std::size_t kDefaultFormLimit = 10 << 20;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Clients send some characters in targets that the URL grammar does not
// allow ("|", "{", "^", non-ASCII bytes...). They are percent-encoded here so
// such targets still parse; control characters and spaces stay refused.
Result<std::string> NormalizeTarget(std::string_view target) {
  // "%" is not in the list, so escapes already in the target pass through and are not encoded
  // twice.
  static constexpr std::string_view kEscape = "\"<>\\^`{|}[]";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  // The unsigned type keeps bytes from 0x80 up positive, for both the comparisons and the kHex
  // index. For "|" (0x7C) the two halves are 7 and 12, giving "%7C".
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return Fail(Error::New("invalid character in request target"));
    if (c >= 0x80 || kEscape.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> DecodeParams(urls::params_encoded_view encoded) {
  urls::encoding_opts opt;
  opt.space_as_plus = true;  // form and query encoding: "+" is a space
  std::vector<std::pair<std::string, std::string>> out;
  // A key without "=" gets an empty value, so "?a" and "?a=" read alike. Order and repeated keys
  // are kept, and Find returns the first.
  for (auto p : encoded) out.emplace_back(p.key.decode(opt), p.has_value ? p.value.decode(opt) : std::string());
  return out;
}

const std::string* Find(const std::vector<std::pair<std::string, std::string>>& kv, std::string_view key) {
  for (const auto& [k, v] : kv)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

Result<std::size_t> StringBody::Read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

Result<Request> Request::Make(RequestInit init) {
  if (init.method.empty()) return Fail(Error::New("missing request method"));
  Request r;
  r.method_ = std::move(init.method);
  r.version_ = init.version;
  r.headers_ = std::move(init.headers);
  r.remote_addr_ = std::move(init.remote_addr);
  r.content_length_ = init.content_length;
  r.ctx_ = std::move(init.context);
  r.body_ = std::move(init.body);
  r.host_ = r.headers_.Get("Host");

  if (init.target == "*") {
    if (r.method_ != "OPTIONS") return Fail(Error::New("invalid request target \"*\""));
    r.path_ = r.escaped_path_ = "*";
    return r;
  }
  auto target = NormalizeTarget(init.target);
  if (!target) return Fail(target.error());
  try {
    // A view into *target, so everything kept is copied into r before target goes away.
    urls::url_view u;
    if (target->starts_with('/')) {
      auto parsed = urls::parse_origin_form(*target);
      if (!parsed) return Fail(Errorf("invalid request target: {}", parsed.error().message()));
      u = *parsed;
    } else {
      auto parsed = urls::parse_absolute_uri(*target);
      if (!parsed) return Fail(Errorf("invalid request target: {}", parsed.error().message()));
      u = *parsed;
      if (u.scheme() != "http" && u.scheme() != "https")
        return Fail(Error::New("invalid request target: unsupported scheme"));
      if (u.has_authority()) r.host_ = std::string(u.encoded_host_and_port());
    }
    // The two forms differ for "/a%2Fb": path_ becomes "/a/b", while escaped_path_ keeps "%2F" so
    // that the mux sees one segment.
    r.path_ = u.path();
    r.escaped_path_ = std::string(u.encoded_path());
    if (r.path_.empty()) r.path_ = r.escaped_path_ = "/";
    if (u.has_query()) {
      r.raw_query_ = std::string(u.encoded_query());
      r.query_ = DecodeParams(u.encoded_params());
    }
  } catch (const std::exception& e) {
    return Fail(Errorf("invalid request target: {}", e.what()));
  }
  return r;
}

std::optional<std::string> Request::QueryOpt(std::string_view name) const {
  if (auto* v = Find(query_, name)) return *v;
  return std::nullopt;
}

std::string Request::Query(std::string_view name) const { return QueryOpt(name).value_or(""); }

bool Request::IsLoopback() const { return IsLoopbackAddr(remote_addr_); }

std::string Request::PathValue(std::string_view name) const {
  if (auto* v = Find(path_values_, name)) return *v;
  return {};
}

void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  for (const auto& field : headers_) {
    if (!EqualFold(field.key, "Cookie")) continue;
    std::string_view rest = field.value;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      // rest moves on before the checks below, so a skipped part is not looked at twice and the
      // loop ends.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (Trim(part.substr(0, eq)) != name) continue;
      std::string_view value = Trim(part.substr(eq + 1));
      // At least two characters are needed, so a lone quote is kept as the value and not taken for
      // a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

Result<std::size_t> Request::Read(char* buf, std::size_t n) {
  if (body_err_) return Fail(body_err_);
  // A request for 0 bytes must not reach the source: its 0 would be taken for the end and close
  // the body for later reads.
  if (!body_ || body_done_ || n == 0) return std::size_t{0};
  auto got = body_->Read(buf, n);
  if (!got) {
    body_err_ = got.error();
    return Fail(body_err_);
  }
  if (*got == 0) body_done_ = true;
  return *got;
}

Result<std::string> Request::ReadBody(std::size_t limit) {
  if (body_err_) return Fail(body_err_);
  if (!body_ || body_done_) return std::string();
  // A declared length over the limit is refused before this call reads a byte. A length of -1
  // skips this check and is held to the limit in the loop.
  if (content_length_ >= 0 && static_cast<std::uint64_t>(content_length_) > limit) {
    body_err_ = ErrBodyTooLarge;
    body_->AbandonRest();
    return Fail(body_err_);
  }
  std::string out;
  // The check above keeps this within limit, so a declared length cannot force a larger
  // allocation.
  if (content_length_ > 0) out.reserve(static_cast<std::size_t>(content_length_));
  std::array<char, 16 * 1024> chunk;
  while (true) {
    // Never take more than limit+1 bytes: one past the limit proves it is
    // exceeded without buffering whatever else the client sends.
    std::size_t want = std::min(chunk.size(), limit + 1 - out.size());
    // out holds at most limit bytes here. With limit 10 and 8 bytes held, want is 3; getting all 3
    // makes 11, which fails, while 2 and then the end succeed.
    auto got = Read(chunk.data(), want);
    if (!got) return Fail(got.error());
    if (*got == 0) return out;
    out.append(chunk.data(), *got);
    if (out.size() > limit) {
      body_err_ = ErrBodyTooLarge;
      body_->AbandonRest();
      return Fail(body_err_);
    }
  }
}

Error Request::ParseForm(std::size_t limit) {
  // The first call's limit and result stand; a later call with a larger limit does not read again.
  if (form_parsed_) return form_err_;
  form_parsed_ = true;
  // Here and for other content types the form stays empty without an error, and the body is left
  // unread for the handler.
  if (method_ != "POST" && method_ != "PUT" && method_ != "PATCH") return {};
  const std::string_view ct = headers_.Get("Content-Type");
  std::string_view type = Trim(ct.substr(0, ct.find(';')));
  if (!EqualFold(type, "application/x-www-form-urlencoded")) return {};
  // Uses up the body: after a successful parse, ReadBody returns an empty string.
  auto body = ReadBody(limit);
  if (!body) {
    form_err_ = body.error();
    return form_err_;
  }
  auto encoded = urls::parse_query(*body);
  if (!encoded) {
    form_err_ = Errorf("http: invalid form body: {}", encoded.error().message());
    return form_err_;
  }
  try {
    form_ = DecodeParams(*encoded);
  } catch (const std::exception& e) {
    form_err_ = Errorf("http: invalid form body: {}", e.what());
  }
  return form_err_;
}

std::string Request::FormValue(std::string_view name) {
  // The error is dropped, so after a failed parse the form is empty and the lookup falls through
  // to the query.
  if (!form_parsed_) (void)ParseForm(kDefaultFormLimit);
  if (auto* v = Find(form_, name)) return *v;
  if (auto* v = Find(query_, name)) return *v;
  return {};
}

std::string Request::PostFormValue(std::string_view name) const {
  if (auto* v = Find(form_, name)) return *v;
  return {};
}

}  // namespace vastolin::net
