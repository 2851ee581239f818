// The "Range" header of a static file request. Whatever it says, the
// answer is the whole file, exactly the bytes it names, or 416; never
// bytes from elsewhere, never more than the file.

#include <charconv>
#include <string>

#include "fuzz_support.hpp"
#include "www_fixture.hpp"

namespace {

using namespace vl;

struct Span {
  std::uint64_t first = 0, last = 0, size = 0;
};

// "bytes a-b/n" as the answer states it.
std::optional<Span> parseContentRange(std::string_view v) {
  Span s;
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  // Reads one number and consumes the stop character after it, so successive calls walk along the
  // text: "10-19/1000" gives 10 at '-', then 19 at '/', leaving "1000". A number at the very end
  // fails, as no stop follows it.
  auto num = [&](std::uint64_t& out, char stop) {
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || p == v.data() + v.size() || *p != stop) return false;
    v.remove_prefix(static_cast<std::size_t>(p - v.data()) + 1);
    return true;
  };
  if (!num(s.first, '-') || !num(s.last, '/')) return std::nullopt;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), s.size);
  // The size must use up the remaining text; trailing characters make the value invalid.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return s;
}

void checkSlice(std::string_view contentRange, std::string_view bytes) {
  const auto& data = fuzz::dataBin();
  auto span = parseContentRange(contentRange);
  // These bounds are checked first because substr throws when its start lies past the end. Both
  // ends are inclusive, so for 1,000 bytes the highest last is 999.
  VL_FUZZ_CHECK(span && span->size == data.size() && span->first <= span->last &&
                    span->last < data.size(),
                contentRange);
  VL_FUZZ_CHECK(bytes == std::string_view(data).substr(span->first, span->last - span->first + 1),
                contentRange);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& site = fuzz::www();
  const auto& file = fuzz::dataBin();
  httpd::Request req;
  req.method = "GET";
  req.target = req.path = req.rawPath = "/data.bin";
  req.headers.set("Range", std::string(fuzz::text(data, size)));

  httpd::Response res;
  site.server.serve(req, res);
  const std::string body = fuzz::bodyOf(res);
  VL_FUZZ_CHECK(res.status == 200 || res.status == 206 || res.status == 416,
                std::to_string(res.status));
  if (res.status == 200) {
    VL_FUZZ_CHECK(body == file, "200 without the whole file");
    return 0;
  }
  if (res.status == 416) return 0;
  // Limits how far overlapping ranges can multiply the file: with 1,000 bytes and five entries in
  // res.parts, the body may hold up to 3,000 bytes.
  VL_FUZZ_CHECK(body.size() <= 2 * file.size() + 200 * res.parts.size(), "amplified answer");

  const auto type = res.headers.get("Content-Type");
  const std::string_view multi = "multipart/byteranges; boundary=";
  if (!type.starts_with(multi)) {
    checkSlice(res.headers.get("Content-Range"), body);
    return 0;
  }
  // Every part: "--boundary", its Content-Range, its type, the bytes.
  const std::string delim = "--" + type.substr(multi.size());
  std::string_view rest = body;
  int parts = 0;
  for (;;) {
    auto at = rest.find(delim);
    VL_FUZZ_CHECK(at != std::string_view::npos, "part without its boundary");
    rest.remove_prefix(at + delim.size());
    if (rest.starts_with("--")) break;
    auto headEnd = rest.find("\r\n\r\n");
    VL_FUZZ_CHECK(headEnd != std::string_view::npos, "part without its header");
    auto head = rest.substr(0, headEnd);
    auto cr = head.find("Content-Range: ");
    VL_FUZZ_CHECK(cr != std::string_view::npos, std::string(head));
    // If Content-Range is the last header, find returns npos and substr clamps the huge length to
    // the end of head.
    auto crValue = head.substr(cr + 15, head.find("\r\n", cr) - cr - 15);
    rest.remove_prefix(headEnd + 4);
    auto span = parseContentRange(crValue);
    VL_FUZZ_CHECK(span.has_value(), std::string(crValue));
    // The length comes from the header, as the data is not searched for an end. Reversed ends such
    // as 5-3 wrap n to a huge value and fail the size check below; 5-4 gives 0 and fails in
    // checkSlice.
    const std::size_t n = span->last - span->first + 1;
    VL_FUZZ_CHECK(rest.size() >= n, "short part");
    checkSlice(crValue, rest.substr(0, n));
    rest.remove_prefix(n);
    ++parts;
  }
  VL_FUZZ_CHECK(parts >= 2, "multipart answer with one part");
  return 0;
}
