/*
 * Routes requests by walking a tree of path segments. Handle parses a pattern and, under the
 * exclusive lock, creates the nodes along its path and stores the route at the last one. ServeHTTP
 * splits the request path the same way, gathers the matching nodes best first under the shared
 * lock, and takes the first that has a route for the method. Both split before they decode, so an
 * escaped slash stays inside its segment.
 */
#include "net/mux.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/url/pct_string_view.hpp>

namespace vastolin::net {

using base::Error;
using base::Errorf;

namespace {

struct Route {
  Handler handler;
  std::string pattern;
  std::vector<std::string> names;  // one per wildcard, in path order
};

enum class SegKind { Literal, Wild, Rest };

struct PatternSeg {
  SegKind kind;
  std::string text;  // decoded literal, or wildcard name
};

bool IsIdent(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> Decode(std::string_view s) {
  auto pv = boost::urls::make_pct_string_view(s);
  if (!pv) return std::nullopt;
  return pv->decode();
}

// Splits "/a/b" into {"a","b"}; "/" gives {""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  // The caller must pass a path that starts with "/", since the first character is dropped
  // unchecked. A trailing slash yields a last empty segment: "/a/" gives {"a",""}.
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

struct ParsedPattern {
  std::string method;  // empty: any
  std::vector<PatternSeg> segs;
};

base::Result<ParsedPattern> ParsePattern(std::string_view pattern) {
  ParsedPattern p;
  std::string_view rest = pattern;
  auto sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    p.method = std::string(rest.substr(0, sp));
    rest.remove_prefix(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!ValidHeaderName(p.method)) return base::Fail(Errorf("invalid method in pattern \"{}\"", pattern));
  }
  if (!rest.starts_with('/'))
    return base::Fail(Errorf("pattern \"{}\": path must start with \"/\"", pattern));
  if (rest.find_first_of(" \t") != std::string_view::npos)
    return base::Fail(Errorf("pattern \"{}\": space in path", pattern));
  std::set<std::string, std::less<>> names;
  auto segs = SplitPath(rest);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    // Braces are looked for before decoding, so "%7Bid%7D" is the literal "{id}" and not a
    // wildcard.
    bool has_brace = s.find_first_of("{}") != std::string_view::npos;
    if (!has_brace) {
      auto lit = Decode(s);
      if (!lit) return base::Fail(Errorf("pattern \"{}\": bad percent-encoding", pattern));
      p.segs.push_back({SegKind::Literal, std::move(*lit)});
      continue;
    }
    if (s.size() < 3 || s.front() != '{' || s.back() != '}')
      return base::Fail(Errorf("pattern \"{}\": a wildcard must be a whole segment", pattern));
    std::string_view name = s.substr(1, s.size() - 2);
    SegKind kind = SegKind::Wild;
    if (name.ends_with("...")) {
      name.remove_suffix(3);
      kind = SegKind::Rest;
      if (i + 1 != segs.size())
        return base::Fail(Errorf("pattern \"{}\": \"{{...}}\" wildcard must be last", pattern));
    }
    // This also refuses "{...}", whose name is empty once the dots are cut, and "{a}{b}", whose
    // inner text is "a}{b".
    if (!IsIdent(name)) return base::Fail(Errorf("pattern \"{}\": bad wildcard name \"{}\"", pattern, name));
    if (!names.emplace(name).second)
      return base::Fail(Errorf("pattern \"{}\": duplicate wildcard name \"{}\"", pattern, name));
    p.segs.push_back({kind, std::string(name)});
  }
  return p;
}

}  // namespace

// One position in the path tree. Children are owned through unique_ptr and nodes are never
// removed, so a node's address holds for the life of the mux. The routes in by_method and any are
// those whose pattern ends here.
struct internal::MuxNode {
  using Node = MuxNode;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> wild;
  std::unique_ptr<Node> rest;
  std::map<std::string, Route, std::less<>> by_method;
  std::optional<Route> any;

  bool HasRoutes() const { return any || !by_method.empty(); }
};

namespace {

struct Match {
  const internal::MuxNode* node;
  std::vector<std::string> captures;
};

}  // namespace

Mux::Mux() : root_(std::make_unique<internal::MuxNode>()) {}
// Defined here because unique_ptr needs the complete MuxNode to delete it.
Mux::~Mux() = default;

Error Mux::Handle(std::string_view pattern, Handler handler) {
  if (!handler) return Errorf("pattern \"{}\": empty handler", pattern);
  auto parsed = ParsePattern(pattern);
  if (!parsed) return parsed.error();

  using Node = internal::MuxNode;
  std::unique_lock lock(mu_);
  Node* node = root_.get();
  Route route{std::move(handler), std::string(pattern), {}};
  for (const auto& seg : parsed->segs) {
    std::unique_ptr<Node>* next = nullptr;
    switch (seg.kind) {
      case SegKind::Literal: next = &node->literal[seg.text]; break;
      case SegKind::Wild: next = &node->wild; break;
      case SegKind::Rest: next = &node->rest; break;
    }
    // Names go in path order, the order in which Collect pushes captures; ServeHTTP pairs the two
    // by index. They play no part in the tree, so "/a/{x}" and "/a/{y}" meet at one node and
    // conflict for the same method.
    if (seg.kind != SegKind::Literal) route.names.push_back(seg.text);
    if (!*next) *next = std::make_unique<Node>();
    node = next->get();
  }
  if (parsed->method.empty()) {
    if (node->any) return Errorf("pattern \"{}\" conflicts with \"{}\"", pattern, node->any->pattern);
    node->any = std::move(route);
  } else {
    // An existing entry is left untouched, so the route registered first stays in force after a
    // conflict.
    auto [it, inserted] = node->by_method.try_emplace(parsed->method, route);
    if (!inserted) return Errorf("pattern \"{}\" conflicts with \"{}\"", pattern, it->second.pattern);
  }
  return {};
}

namespace {

// Collects every node whose path shape matches segs[i..], best first.
void Collect(const internal::MuxNode& node, const std::vector<std::string>& segs, std::size_t i,
             std::vector<std::string>& captures, std::vector<Match>& out) {
  // Nodes without routes are skipped, so a path that is merely the start of longer patterns counts
  // as no match and gets 404 rather than 405.
  if (i == segs.size()) {
    if (node.HasRoutes()) out.push_back({&node, captures});
    return;
  }
  if (auto it = node.literal.find(segs[i]); it != node.literal.end())
    Collect(*it->second, segs, i + 1, captures, out);
  // An empty segment never fills "{name}": "/a/" does not match "/a/{x}".
  if (node.wild && !segs[i].empty()) {
    captures.push_back(segs[i]);
    Collect(*node.wild, segs, i + 1, captures, out);
    captures.pop_back();
  }
  // At least one segment is left here, so "/f/{p...}" matches "/f/" with p empty and "/f/a/b" with
  // p = "a/b", but not "/f".
  if (node.rest && node.rest->HasRoutes()) {
    std::string rest = segs[i];
    for (std::size_t j = i + 1; j < segs.size(); ++j) rest += "/" + segs[j];
    captures.push_back(std::move(rest));
    out.push_back({node.rest.get(), captures});
    captures.pop_back();
  }
}

const Route* PickMethod(const internal::MuxNode& node, const std::string& method) {
  if (auto it = node.by_method.find(method); it != node.by_method.end()) return &it->second;
  if (method == "HEAD")
    if (auto it = node.by_method.find("GET"); it != node.by_method.end()) return &it->second;
  if (node.any) return &*node.any;
  return nullptr;
}

}  // namespace

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::vector<std::string> segs;
  // The target "*" has no leading slash; it leaves segs empty, finds no match and ends in 404.
  if (r.EscapedPath().starts_with('/')) {
    for (auto s : SplitPath(r.EscapedPath())) {
      auto d = Decode(s);
      if (!d) {
        WriteError(w, 400, "400 Bad Request");
        return;
      }
      segs.push_back(std::move(*d));
    }
  }

  // Routes are only ever added, and a registered one never moves (the
  // nodes and their maps keep their elements in place), so its handler is
  // called where it is, outside the lock, instead of copied per request.
  const Handler* handler = nullptr;
  {
    std::shared_lock lock(mu_);
    std::vector<Match> matches;
    std::vector<std::string> captures;
    if (!segs.empty()) Collect(*root_, segs, 0, captures, matches);
    // A better path without the method does not end the search: with "GET /a/b" and "POST /a/{x}",
    // a POST to "/a/b" runs the second with x = "b".
    for (const auto& m : matches) {
      if (const Route* route = PickMethod(*m.node, r.Method())) {
        for (std::size_t k = 0; k < route->names.size() && k < m.captures.size(); ++k)
          r.SetPathValue(route->names[k], m.captures[k]);
        handler = &route->handler;
        break;
      }
    }
    if (!handler) {
      if (matches.empty()) {
        lock.unlock();
        WriteError(w, 404, "404 page not found");
        return;
      }
      // No matched node has an any-method route here, as PickMethod would have taken it, so
      // by_method lists every allowed method. The set sorts the names and merges repeats across
      // nodes.
      std::set<std::string> allow;
      for (const auto& m : matches) {
        for (const auto& [method, route] : m.node->by_method) {
          allow.insert(method);
          if (method == "GET") allow.insert("HEAD");
        }
      }
      // The names were copied into allow, so the reply is written without holding up Handle.
      lock.unlock();
      std::string list;
      for (const auto& m : allow) list += (list.empty() ? "" : ", ") + m;
      w.Header().Set("Allow", list);
      WriteError(w, 405, "Method Not Allowed");
      return;
    }
  }
  // Run outside the lock so a handler may register more routes.
  (*handler)(w, r);
}

Handler Mux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  // A length set earlier for another body would not fit this message.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

}  // namespace vastolin::net
