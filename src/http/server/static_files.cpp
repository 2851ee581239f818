/*
 * Answers a request for a path below one directory with a file, a listing, a redirect or an error.
 * FileServer::serve() cleans the path, resolves it on disk and settles the trailing slash by
 * redirect, then hands a file or index page to serveContent() and a directory without one to
 * serveListing(). serveContent() sets the content type and Last-Modified, lets the conditional
 * headers end the request early, and only then turns the Range header into body parts. File bytes
 * are not copied into the response: its parts share one open stream, each with its own offset and
 * length.
 */
#include "http/server/static_files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <istream>
#include <memory>
#include <map>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "http/server/mime.hpp"
#include "http/server/target.hpp"
#include "sys/descriptors.hpp"

namespace vl::httpd {

namespace fs = std::filesystem;

namespace {

// The leading slash matters to both uses: as a suffix it keeps "/myindex.html" from matching, and
// it joins the page to a directory's name.
constexpr std::string_view kIndexPage = "/index.html";

// Request paths are UTF-8 whatever the system's narrow encoding is.
fs::path pathFromUtf8(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string utf8Of(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Last element of a slash path, like "b" for "/a/b" and "/" for "/".
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Quotes are escaped too, because the result also lands inside a double-quoted href.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A relative link to a directory entry; "./" keeps a name with a colon
// from reading as a URL scheme.
std::string entryHref(std::string_view name) {
  std::string href = escapePath(name);
  auto firstSeg = std::string_view(name).substr(0, name.find('/'));
  if (firstSeg.find(':') != std::string_view::npos) href = "./" + href;
  return href;
}

// The location is relative, so the client resolves it against the URL it asked for; the query goes
// along, as in "docs/?x=1" for "/docs?x=1".
void localRedirect(const Request& req, Response& res, std::string location) {
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  res.status = 301;
  res.headers.set("Location", std::move(location));
  res.body.clear();
  res.parts.clear();
}

// Everything but a permission error reads as absent, including the error serve() makes up for a
// path that leads out of the root.
void writeFsError(Response& res, const std::error_code& ec) {
  if (ec == std::errc::permission_denied)
    writeError(res, 403, "403 Forbidden");
  else
    writeError(res, 404, "404 page not found");
}

// Compares whole path elements, not characters: with root /srv/www, /srv/www/a is inside and
// /srv/www2 is not. Both paths must be canonical, since ".." or a link would be compared as a
// plain name.
bool isWithin(const fs::path& p, const fs::path& root) {
  auto [rootEnd, pEnd] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return rootEnd == root.end();
}

// On failure the epoch comes back, which isZeroTime() treats as "time unknown".
std::chrono::system_clock::time_point modTime(const fs::path& p, std::error_code& ec) {
  auto t = fs::last_write_time(p, ec);
  if (ec) return {};
  return std::chrono::file_clock::to_sys(t);
}

bool isZeroTime(std::chrono::system_clock::time_point t) {
  return t.time_since_epoch().count() <= 0;
}

// none means the header is absent or does not apply, so the next check may decide; isFalse means
// the condition failed.
enum class Cond { none, isTrue, isFalse };

// HTTP dates carry whole seconds, so the file's time is floored first; otherwise a file changed at
// 12:00:00.7 would look newer than the 12:00:00 sent as its own Last-Modified.
Cond checkIfModifiedSince(const Request& req, std::chrono::system_clock::time_point mod) {
  if (req.method != "GET" && req.method != "HEAD") return Cond::none;
  auto ims = req.headers.get("If-Modified-Since");
  if (ims.empty() || isZeroTime(mod)) return Cond::none;
  auto t = parseHTTPDate(ims);
  if (!t) return Cond::none;
  return std::chrono::floor<std::chrono::seconds>(mod) <= *t ? Cond::isFalse : Cond::isTrue;
}

Cond checkIfUnmodifiedSince(const Request& req, std::chrono::system_clock::time_point mod) {
  auto ius = req.headers.get("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(mod)) return Cond::none;
  auto t = parseHTTPDate(ius);
  if (!t) return Cond::none;
  return std::chrono::floor<std::chrono::seconds>(mod) <= *t ? Cond::isTrue : Cond::isFalse;
}

// No entity tags are produced, so only "*" can match one.
Cond checkIfMatch(const Request& req) {
  auto im = req.headers.get("If-Match");
  if (im.empty()) return Cond::none;
  return im.find('*') != std::string::npos ? Cond::isTrue : Cond::isFalse;
}

Cond checkIfNoneMatch(const Request& req) {
  auto inm = req.headers.get("If-None-Match");
  if (inm.empty()) return Cond::none;
  return inm.find('*') != std::string::npos ? Cond::isFalse : Cond::isTrue;
}

// Wants the exact second, not "no newer than": a range may only be joined to bytes of the same
// file state. An unreadable date or an unknown file time counts as a mismatch, which costs the
// client only the partial answer.
Cond checkIfRange(const Request& req, std::chrono::system_clock::time_point mod) {
  if (req.method != "GET" && req.method != "HEAD") return Cond::none;
  auto ir = req.headers.get("If-Range");
  if (ir.empty()) return Cond::none;
  if (ir.front() == '"' || ir.starts_with("W/")) return Cond::isFalse;
  auto t = parseHTTPDate(ir);
  if (!t || isZeroTime(mod)) return Cond::isFalse;
  return std::chrono::floor<std::chrono::seconds>(mod) == *t ? Cond::isTrue : Cond::isFalse;
}

void writeNotModified(Response& res) {
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");
  res.status = 304;
  res.body.clear();
  res.parts.clear();
}

// Returns true when the request is answered; `rangeHeader` is cleared
// when an If-Range does not hold.
bool checkPreconditions(const Request& req, Response& res,
                        std::chrono::system_clock::time_point mod, std::string& rangeHeader) {
  // The date header counts only when If-Match is absent, and the same holds below for
  // If-None-Match and If-Modified-Since.
  Cond c = checkIfMatch(req);
  if (c == Cond::none) c = checkIfUnmodifiedSince(req, mod);
  if (c == Cond::isFalse) {
    res.status = 412;
    return true;
  }
  switch (checkIfNoneMatch(req)) {
    case Cond::isFalse:
      if (req.method == "GET" || req.method == "HEAD") writeNotModified(res);
      else res.status = 412;
      return true;
    case Cond::none:
      if (checkIfModifiedSince(req, mod) == Cond::isFalse) {
        writeNotModified(res);
        return true;
      }
      break;
    case Cond::isTrue: break;
  }
  // Read only once the request is going to be answered with content, so a 304 or 412 never depends
  // on the range.
  rangeHeader = req.headers.get("Range");
  if (!rangeHeader.empty() && checkIfRange(req, mod) == Cond::isFalse) rangeHeader.clear();
  return false;
}

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::string contentRange(std::uint64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

enum class RangeError { none, invalid, noOverlap };

// Appends the satisfiable ranges in the order asked, clipped to the file. For "bytes=0-99,-50" and
// size 200 that gives start 0 length 100 and start 150 length 50. An empty header or an empty list
// gives no ranges and no error, which means the whole file.
RangeError parseRange(std::string_view s, std::uint64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeError::none;
  constexpr std::string_view prefix = "bytes=";
  if (!s.starts_with(prefix)) return RangeError::invalid;
  s.remove_prefix(prefix.size());
  bool noOverlap = false;
  while (true) {
    auto comma = s.find(',');
    auto part = trim(s.substr(0, comma));
    if (!part.empty()) {
      auto dash = part.find('-');
      if (dash == std::string_view::npos) return RangeError::invalid;
      auto first = trim(part.substr(0, dash));
      auto last = trim(part.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        auto n = parseInteger<std::uint64_t>(last);
        if (!n) return RangeError::invalid;
        if (*n == 0 || size == 0) {
          noOverlap = true;  // a zero-length suffix selects nothing
        } else {
          // A suffix longer than the file means all of it: "-500" of 200 bytes starts at 0.
          std::uint64_t suffix = std::min(*n, size);
          r.start = size - suffix;
          r.length = suffix;
          out.push_back(r);
        }
      } else {
        auto start = parseInteger<std::uint64_t>(first);
        if (!start) return RangeError::invalid;
        // A range past the end is skipped, not refused, as long as another one can be served.
        if (*start >= size) {
          noOverlap = true;
        } else {
          r.start = *start;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto end = parseInteger<std::uint64_t>(last);
            if (!end || *end < r.start) return RangeError::invalid;
            // The end is inclusive and may lie past the file: "150-999" of 200 bytes gives 199 -
            // 150 + 1 = 50. Taking the minimum first also keeps the + 1 from overflowing.
            r.length = std::min(*end, size - 1) - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeError::noOverlap;
  return RangeError::none;
}

// 30 random bytes make 60 hex digits. The generator is per thread, so handlers running at once
// need no lock.
std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string b;
  for (int i = 0; i < 30; ++i) {
    auto v = rng() & 0xff;
    b.push_back(kHex[v >> 4]);
    b.push_back(kHex[v & 15]);
  }
  return b;
}

void serveContent(const Request& req, Response& res, const fs::path& file,
                  std::string_view name) {
  std::shared_ptr<std::istream> stream = sys::openReadStream(file);
  if (!stream) {
    if (errno == EACCES) writeError(res, 403, "403 Forbidden");
    else writeError(res, 500, "500 Internal Server Error");
    return;
  }
  std::error_code ec;
  std::uint64_t size = fs::file_size(file, ec);
  if (ec) {
    writeError(res, 500, "500 Internal Server Error");
    return;
  }
  auto mod = modTime(file, ec);

  std::string ctype = res.headers.get("Content-Type");
  if (ctype.empty()) {
    // A type already set by the caller wins, then the extension, and last a look at the first 512
    // bytes.
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) ctype = contentTypeByExtension(name.substr(dot));
    if (ctype.empty()) {
      std::string head(512, '\0');
      stream->read(head.data(), static_cast<std::streamsize>(head.size()));
      head.resize(static_cast<std::size_t>(stream->gcount()));
      ctype = detectContentType(head);
      // A file shorter than 512 bytes leaves the stream at end-of-file with its fail bit set;
      // without clear() the seek back would fail.
      stream->clear();
      stream->seekg(0);
    }
    res.headers.set("Content-Type", ctype);
  }
  if (!isZeroTime(mod)) res.headers.set("Last-Modified", formatHTTPDate(mod));

  std::string rangeHeader;
  if (checkPreconditions(req, res, mod, rangeHeader)) return;

  std::vector<ByteRange> ranges;
  switch (parseRange(rangeHeader, size, ranges)) {
    case RangeError::none: break;
    case RangeError::noOverlap:
      res.headers.set("Content-Range", fmt::format("bytes */{}", size));
      writeError(res, 416, "invalid range: failed to overlap");
      return;
    case RangeError::invalid:
      writeError(res, 416, "invalid range");
      return;
  }
  // Overlapping ranges that add up to more than the file are ignored
  // rather than amplified.
  std::uint64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  // For 200 bytes, "0-149,100-199" adds up to 250, so the ranges go and the whole file is sent
  // with status 200.
  if (sum > size) ranges.clear();

  res.status = 200;
  res.body.clear();
  res.parts.clear();
  if (ranges.size() == 1) {
    res.status = 206;
    res.headers.set("Content-Range", ranges[0].contentRange(size));
    res.parts.push_back(BodyPart{{}, stream, ranges[0].start, ranges[0].length});
  } else if (ranges.size() > 1) {
    res.status = 206;
    std::string boundary = randomBoundary();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // The line break that ends the previous range's bytes belongs to the next delimiter, so
      // every head but the first starts with one.
      std::string head = fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                     i == 0 ? "" : "\r\n", boundary,
                                     ranges[i].contentRange(size), ctype);
      res.parts.push_back(BodyPart{std::move(head), nullptr, 0, 0});
      res.parts.push_back(BodyPart{{}, stream, ranges[i].start, ranges[i].length});
    }
    res.parts.push_back(BodyPart{fmt::format("\r\n--{}--\r\n", boundary), nullptr, 0, 0});
    // The file's own type now stands in each part's head, and the response's type names the
    // boundary instead.
    res.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else if (size > 0) {
    res.parts.push_back(BodyPart{{}, stream, 0, size});
  }
  res.headers.set("Accept-Ranges", "bytes");
  // Must follow the last push to parts, since the length covers the delimiters as well as the file
  // bytes.
  res.headers.set("Content-Length", std::to_string(res.bodySize()));
}

void serveListing(const Request& req, Response& res, const fs::path& dir) {
  std::error_code ec;
  auto mod = modTime(dir, ec);
  if (checkIfModifiedSince(req, mod) == Cond::isFalse) {
    if (!isZeroTime(mod)) res.headers.set("Last-Modified", formatHTTPDate(mod));
    writeNotModified(res);
    return;
  }
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  // A failed open or increment sets ec and ends the loop, so the check below catches a listing cut
  // short.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    std::string n = utf8Of(it->path().filename());
    // The slash sends the link straight to the directory's final URL, sparing the redirect in
    // serve(). An entry that cannot be examined is listed as a plain name.
    if (it->is_directory(tec)) n += "/";
    names.push_back(std::move(n));
  }
  if (ec) {
    writeError(res, 500, "Error reading directory");
    return;
  }
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  if (!isZeroTime(mod)) res.headers.set("Last-Modified", formatHTTPDate(mod));
  res.status = 200;
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  std::string& b = res.body;
  b = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  // The link is escaped twice, for the URL and then for HTML: "a&b" keeps its "&" in entryHref()
  // and becomes "a&amp;b" in the attribute.
  for (const auto& n : names)
    b += fmt::format("<a href=\"{}\">{}</a>\n", htmlEscape(entryHref(n)), htmlEscape(n));
  b += "</pre>\n";
}

}  // namespace

// Keeps a stack of segments that ".." pops: "/a/./b/../c" pushes a and b, drops b and ends as
// "/a/c".
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

void FileServer::serve(const Request& req, Response& res) const {
  std::string url = req.path;
  // System calls end a path at a NUL, so the name opened would differ from the name checked.
  if (url.find('\0') != std::string::npos) {
    writeError(res, 400, "invalid URL path");
    return;
  }
  // A backslash separates like a slash, so "..\" cannot slip past cleaning.
  std::replace(url.begin(), url.end(), '\\', '/');
  if (url.empty() || url.front() != '/') url.insert(url.begin(), '/');

  // The directory URL is the one address of an index page. The page is served from there without
  // passing this test again, so the redirect cannot loop.
  if (endsWith(url, kIndexPage)) {
    localRedirect(req, res, "./");
    return;
  }
  const std::string name = cleanPath(url);

  std::error_code ec;
  // Links in the root itself are resolved as well, or isWithin() would compare unlike paths.
  const fs::path root = fs::canonical(root_, ec);
  if (ec) {
    writeError(res, 404, "404 page not found");
    return;
  }
  // Resolves a cleaned name below the root, following links, and refuses
  // anything that ends up outside it.
  auto resolve = [&](std::string_view n, std::error_code& rec) -> fs::path {
    fs::path p = root;
    // Skips the leading slash; appending an element that starts with one would replace the root
    // instead of extending it.
    std::size_t i = 1;
    while (i < n.size()) {
      auto j = n.find('/', i);
      if (j == std::string_view::npos) j = n.size();
      p /= pathFromUtf8(n.substr(i, j - i));
      i = j + 1;
    }
    fs::path c = fs::canonical(p, rec);
    if (rec) return {};
    if (!isWithin(c, root)) {
      rec = std::make_error_code(std::errc::no_such_file_or_directory);
      return {};
    }
    return c;
  };

  fs::path target = resolve(name, ec);
  if (ec) {
    writeFsError(res, ec);
    return;
  }
  bool isDir = fs::is_directory(target, ec);
  if (isDir) {
    // Relative links in a page resolve against the last slash, so a directory must be shown under
    // a URL ending in one. The test uses url because cleaning removed the slash from name.
    if (url.back() != '/') {
      localRedirect(req, res, escapePath(baseName(url)) + "/");
      return;
    }
  } else if (url.back() == '/') {
    // From "/a.txt/" the client resolves "../a.txt" to "/a.txt".
    localRedirect(req, res, "../" + escapePath(baseName(url)));
    return;
  }

  if (isDir) {
    // The root is the one cleaned name that ends in a slash, which would double here.
    std::string indexName = (name == "/" ? std::string() : name) + std::string(kIndexPage);
    std::error_code iec;
    fs::path index = resolve(indexName, iec);
    // The index goes through resolve() too, so a link leading outside the root is not served and
    // the listing appears instead.
    if (!iec && fs::is_regular_file(index, iec)) {
      serveContent(req, res, index, "index.html");
      return;
    }
    serveListing(req, res, target);
    return;
  }
  serveContent(req, res, target, baseName(name));
}

}  // namespace vl::httpd
