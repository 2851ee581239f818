// The file server, over a running HttpServer and real files.

#include <chrono>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "http/http_test_client.hpp"
#include "http/server/http_fixture.hpp"
#include "http/server/static_files.hpp"
#include "support/support.hpp"

namespace vl::httpd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TestClient;
using test::writeFile;

// The files of dir/ui served at the root, as the launcher serves its UI.
struct FileServerFixture {
  // The FileServer is built inside the lambda's capture, so the handler owns it for as long as the
  // server lives. A port of zero is reported as a failed start.
  bool start() {
    running = std::make_unique<Running>(
        [files = FileServer(dir / "ui")](const Request& q, Response& w) { files.serve(q, w); });
    port = running->port();
    return port != 0;
  }

  // Declared before running, so the directory is removed only after the server that reads from it
  // has been destroyed.
  test::TempDir dir;
  std::unique_ptr<Running> running;
  std::uint16_t port = 0;
};

constexpr std::string_view kPNG = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR";

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ui = f.dir / "ui";
    writeFile(ui / "index.html", "<html>home</html>");
    writeFile(ui / "style.css", "body{}");
    writeFile(ui / "app.js", "1");
    writeFile(ui / "app.mjs", "1");
    writeFile(ui / "data.json", "{}");
    writeFile(ui / "logo.svg", "<svg/>");
    writeFile(ui / "icon.png", kPNG);
    // The explicit length is needed because the content starts with a NUL byte, where a plain C
    // string would end. The same holds for noext-bin below, whose 10 bytes are three control bytes
    // and " binary".
    writeFile(ui / "mod.wasm", std::string("\0asm", 4));
    writeFile(ui / "font.woff2", "wOF2");
    writeFile(ui / "README.TXT", "read me");
    // The leading blanks check that type detection skips them before looking for markup.
    writeFile(ui / "noext-html", "  <!DOCTYPE html><p>x");
    writeFile(ui / "noext-png", kPNG);
    writeFile(ui / "noext-bin", std::string("\x00\x01\x02 binary", 10));
    writeFile(ui / "noext-text", "plain words\n");
    writeFile(ui / "empty", "");
    writeFile(ui / "sub" / "index.html", "sub home");
    writeFile(ui / "list" / "b.txt", "b");
#ifndef _WIN32  // no '<' in Windows names
    // This name needs both kinds of escaping in a listing: percent-encoding for the link and HTML
    // escapes for the text.
    writeFile(ui / "list" / "a<b&'.txt", "a");
#endif
    writeFile(ui / "list" / "sp ace.txt", "s");
    writeFile(ui / "list" / "dir" / "inner.txt", "i");
    // Twenty bytes, each different, so a returned slice shows its own offset: digits are 0 to 9
    // and "a" to "j" are 10 to 19.
    writeFile(ui / "range.txt", "0123456789abcdefghij");
    ASSERT_TRUE(f.start());
  }

  Result<test::TestResponse> get(std::string_view target, const test::HeaderList& h = {}) {
    return client().request("GET", target, h);
  }
  // Made on first use, because the port is known only once SetUp has started the server. Later
  // calls in the same test share this client.
  TestClient& client() {
    if (!c) c = std::make_unique<TestClient>(f.port);
    return *c;
  }

  FileServerFixture f;
  // Declared after the fixture, so the client goes away before the server does.
  std::unique_ptr<TestClient> c;
};

// Each page has one address: index.html redirects to its directory, a directory gains its slash
// and a file loses one. The locations are relative, so "/style.css/" with "../style.css" resolves
// to "/style.css", and "/sub" with "sub/" to "/sub/". A query is carried over.
TEST_F(StaticFiles, IndexPagesAndRedirects) {
  struct Case {
    const char* target;
    int status;
    const char* body;      // for 200
    const char* location;  // for 301
  } cases[] = {
      {"/", 200, "<html>home</html>", nullptr},
      {"/sub/", 200, "sub home", nullptr},
      {"/index.html", 301, nullptr, "./"},
      {"/sub/index.html", 301, nullptr, "./"},
      {"/sub/index.html?lang=en", 301, nullptr, "./?lang=en"},
      {"/sub", 301, nullptr, "sub/"},
      {"/sub?x=1", 301, nullptr, "sub/?x=1"},
      {"/style.css/", 301, nullptr, "../style.css"},
      {"/list/dir", 301, nullptr, "dir/"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = get(tc.target);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, tc.status);
    // Redirect rows leave body null, so only the status and the location are compared for them.
    if (tc.body) {
      EXPECT_EQ(r->body, tc.body);
    }
    if (tc.location) {
      EXPECT_EQ(r->header("Location"), tc.location);
    }
  }
  auto idx = get("/");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(StaticFiles, DirectoryListingIsSortedAndEscaped) {
  auto r = get("/list/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
  // Stays empty on Windows, where the file with the special name is not created, so the expected
  // listing simply lacks that line.
  std::string escaped;
#ifndef _WIN32
  // The link is percent-encoded first and HTML-escaped second: "<" becomes %3C and "'" becomes
  // %27, while "&" is legal in a path and so only turns into &amp;. The visible text gets HTML
  // escapes alone.
  escaped = "<a href=\"a%3Cb&amp;%27.txt\">a&lt;b&amp;&#39;.txt</a>\n";
#endif
  EXPECT_EQ(r->body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n" +
                escaped +
                "<a href=\"b.txt\">b.txt</a>\n"
                "<a href=\"dir/\">dir/</a>\n"
                "<a href=\"sp%20ace.txt\">sp ace.txt</a>\n"
                "</pre>\n");
  // The escaped links lead back to the files.
#ifndef _WIN32
  auto a = get("/list/a%3Cb&%27.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "a");
#endif
}

TEST_F(StaticFiles, MissingPathsAnswer404InErrorForm) {
  // The last target goes below a regular file. The file system may report that differently from a
  // missing name, but the client must see the same 404.
  for (const char* target : {"/nope", "/sub/nope.js", "/api/manifest/", "/api/status/", "/style.css/x"}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  }
}

// The extension decides when it is known, without regard to case, as README.TXT shows. Names
// without one are judged by their content: icon.png and noext-png hold the same bytes and reach
// image/png by the two different ways.
TEST_F(StaticFiles, ContentTypeByExtensionElseByContent) {
  struct Case {
    const char* target;
    const char* type;
  } cases[] = {
      {"/style.css", "text/css; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/app.mjs", "text/javascript; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/logo.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/mod.wasm", "application/wasm"},
      {"/font.woff2", "font/woff2"},
      {"/README.TXT", "text/plain; charset=utf-8"},
      {"/noext-html", "text/html; charset=utf-8"},
      {"/noext-png", "image/png"},
      {"/noext-bin", "application/octet-stream"},
      {"/noext-text", "text/plain; charset=utf-8"},
      {"/empty", "text/plain; charset=utf-8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = get(tc.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), tc.type);
    EXPECT_EQ(r->header("Accept-Ranges"), "bytes");
  }
  // Sniffing reads the head of the file but the whole file is sent.
  auto png = get("/noext-png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->body, kPNG);
}

TEST_F(StaticFiles, ConditionalRequests) {
  using namespace std::chrono;
  // Noon on a fixed day, in whole seconds, because HTTP dates carry no fractions and a current
  // file time would not compare exactly.
  auto when = sys_days(2023y / June / 1) + 12h;
  // File times use their own clock, so the system time has to be converted before it is set.
  fs::last_write_time(f.dir / "ui" / "range.txt",
                      file_clock::from_sys(time_point_cast<system_clock::duration>(when)));
  const std::string lm = "Thu, 01 Jun 2023 12:00:00 GMT";

  auto full = get("/range.txt");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->header("Last-Modified"), lm);

  // The first four rows are dates at or after the file's time, in all three HTTP spellings, and
  // give 304. An unreadable date is ignored. When If-None-Match is present it decides alone: "x"
  // does not match, so the answer is 200 although the date beside it would give 304.
  struct Case {
    test::HeaderList headers;
    int status;
  } cases[] = {
      {{{"If-Modified-Since", lm}}, 304},
      {{{"If-Modified-Since", "Fri, 02 Jun 2023 00:00:00 GMT"}}, 304},
      {{{"If-Modified-Since", "Thursday, 01-Jun-23 12:00:00 GMT"}}, 304},
      {{{"If-Modified-Since", "Thu Jun  1 12:00:00 2023"}}, 304},
      {{{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200},
      {{{"If-Modified-Since", "not a date"}}, 200},
      {{{"If-None-Match", "\"x\""}, {"If-Modified-Since", lm}}, 200},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 412},
      {{{"If-Unmodified-Since", lm}}, 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.headers[0].first + ": " + tc.headers[0].second);
    auto r = get("/range.txt", tc.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    // A 304 keeps Last-Modified so a cache can refresh its entry, but has neither a body nor a
    // content type.
    if (tc.status == 304) {
      EXPECT_EQ(r->body, "");
      EXPECT_EQ(r->header("Last-Modified"), lm);
      EXPECT_FALSE(r->headers.has("Content-Type"));
    }
  }
}

TEST_F(StaticFiles, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;  // nullptr: header must be absent
  } cases[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/20"},
      {"bytes=-3", 206, "hij", "bytes 17-19/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=18-100", 206, "ij", "bytes 18-19/20"},
      {"bytes= 2 - 3 ", 206, "23", "bytes 2-3/20"},
      {"bytes=-100", 206, "0123456789abcdefghij", "bytes 0-19/20"},
      {"bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=5-2", 416, "invalid range\n", nullptr},
      {"bytes=x-1", 416, "invalid range\n", nullptr},
      {"items=0-1", 416, "invalid range\n", nullptr},
      // More bytes than the file holds: the ranges are ignored.
      {"bytes=0-19,0-19", 200, "0123456789abcdefghij", nullptr},
      {"bytes=", 200, "0123456789abcdefghij", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    auto r = get("/range.txt", {{"Range", tc.range}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    if (tc.contentRange)
      EXPECT_EQ(r->header("Content-Range"), tc.contentRange);
    else
      EXPECT_FALSE(r->headers.has("Content-Range"));
  }

  // A failed If-Range sends the whole file.
  auto stale = get("/range.txt", {{"Range", "bytes=0-1"}, {"If-Range", "Sat, 01 Jan 2000 00:00:00 GMT"}});
  // The If-Range date differs from the file's time, so the client's partial copy is out of date
  // and the Range header is dropped.
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(stale->body.size(), 20u);
}

TEST_F(StaticFiles, MultipleRangesAreMultipart) {
  // The three ranges add up to 6 bytes, fewer than the file's 20, so they are honoured. "-2"
  // becomes 18 to 19.
  auto r = get("/range.txt", {{"Range", "bytes=0-1,4-5,-2"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  std::string ct = r->header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(ct.starts_with(prefix)) << ct;
  // The boundary is read from the header because the server chooses it; the expected body is then
  // built around it.
  std::string b = ct.substr(prefix.size());
  EXPECT_FALSE(b.empty());
  auto part = [&](std::string_view range, std::string_view data) {
    return fmt::format("--{}\r\nContent-Range: {}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{}",
                       b, range, data);
  };
  // A CRLF stands before each delimiter except the first, and the final delimiter ends in two more
  // dashes. The comparison is byte for byte, so a stray line break would fail.
  EXPECT_EQ(r->body, part("bytes 0-1/20", "01") + "\r\n" + part("bytes 4-5/20", "45") + "\r\n" +
                         part("bytes 18-19/20", "ij") + "\r\n--" + b + "--\r\n");
}

TEST_F(StaticFiles, HeadSendsHeadersOnly) {
  auto r = client().request("HEAD", "/range.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The length is the one a GET would report, although no bytes follow.
  EXPECT_EQ(r->header("Content-Length"), "20");
  EXPECT_EQ(r->body, "");
  // The connection stays usable: no stray body bytes were sent.
  auto next = client().request("GET", "/style.css");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "body{}");
}

TEST_F(StaticFiles, LargeFilesAreStreamedWhole) {
  std::string big(8 << 20, '\0');
  // The letters repeat every 26 bytes (a, p, e, ...), and 4096 is not a multiple of 26. A block of
  // that size lost or sent twice would therefore shift the pattern and show up.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  writeFile(f.dir / "ui" / "big.bin", big);
  auto r = get("/big.bin");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Length"), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(r->body == big);
  // Both ends of a range are inclusive, so this asks for 5199999 - 5000000 + 1 = 200000 bytes from
  // the middle.
  auto mid = get("/big.bin", {{"Range", "bytes=5000000-5199999"}});
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->status, 206);
  EXPECT_TRUE(mid->body == big.substr(5000000, 200000));
}

// Whatever the spelling, nothing outside the UI directory is served.
TEST_F(StaticFiles, NoPathLeavesTheUIDirectory) {
  const std::string secret = "TOP-SECRET";
  // The secret lies beside the ui directory, one level above what is served, so a single ".." that
  // took effect would reach it.
  writeFile(f.dir / "secret.txt", secret);
  std::error_code linked;
  // The error_code form does not throw, which lets the test skip on systems where links cannot be
  // created.
  fs::create_directory_symlink(f.dir.path(), f.dir / "ui" / "linkdir", linked);
  if (linked) GTEST_SKIP() << "no symbolic links here: " << linked.message();
  fs::create_symlink(f.dir / "secret.txt", f.dir / "ui" / "link.txt");
  // A relative link is resolved from the directory holding it, so this one leads out of ui just as
  // the absolute one does.
  fs::create_symlink("../secret.txt", f.dir / "ui" / "rel-link.txt");
  const std::string abs = (f.dir / "secret.txt").string();

  // The list varies plain and percent-encoded dots and separators, backslashes, NUL bytes,
  // absolute paths and links. "%252e" decodes once to the literal text "%2e"; decoding it a second
  // time would turn it into a dot.
  const std::vector<std::string> targets = {
      "/../secret.txt",
      "/..%2fsecret.txt",
      "/%2e%2e/secret.txt",
      "/%2e%2e%2fsecret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/.%2e/secret.txt",
      "/..\\secret.txt",
      "/..%5csecret.txt",
      "/%2e%2e%5csecret.txt",
      "/sub/..%5c..%5csecret.txt",
      "/sub/../../secret.txt",
      "/sub/%2e%2e/%2e%2e/secret.txt",
      "/%252e%252e/secret.txt",
      "/secret.txt%00",
      "/%00/../secret.txt",
      "/../../../../../../.." + abs,
      "/" + abs,
      "/%2F" + abs.substr(1),
      abs,
      "..%2fsecret.txt",
      "http://127.0.0.1/../secret.txt",
      "/link.txt",
      "/rel-link.txt",
      "/linkdir/secret.txt",
      "/linkdir/",
      "/linkdir",
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    TestClient c(f.port);
    // Sent as raw bytes so that the target reaches the server exactly as spelled. Each target has
    // its own client, since a 400 may end the connection.
    auto r = c.raw("GET " + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(r) << r.error().message();
    // Either refusal will do: 400 when the request itself is rejected, 404 when the path leads to
    // nothing that is served. The body is checked as well, in case an error page carries the
    // content.
    EXPECT_TRUE(r->status == 400 || r->status == 404) << r->status;
    EXPECT_EQ(r->body.find(secret), std::string::npos);
  }
  // The harness itself can fetch files: a path that stays inside works.
  auto inside = get("/sub/../style.css");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->body, "body{}");
  // A backslash counts as a separator here, so the path steps out of list and back into the served
  // root.
  auto back = get("/list/..\\style.css");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, "body{}");
}

// A ".." at the root has no effect, so "/a/../../.." ends at "/" and cannot climb higher. Only a
// segment of exactly two dots steps up: "..." and "..b" are ordinary names. Empty input becomes
// "/", and a trailing slash is dropped.
TEST(StaticHelpers, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},           {"", "/"},          {"/a/b/", "/a/b"},   {"//a//b", "/a/b"},
      {"/a/./b", "/a/b"},   {"/a/../b", "/b"},  {"/../a", "/a"},     {"/a/../../..", "/"},
      {"/a/b/..", "/a"},    {"/...", "/..."},   {"/a/..b", "/a/..b"},
  };
  for (const auto& tc : cases) EXPECT_EQ(cleanPath(tc.in), tc.out) << tc.in;
}

TEST(StaticHelpers, HTTPDates) {
  using namespace std::chrono;
  // The same instant is written once and then read back from all three spellings; the two-digit
  // year 94 must be read as 1994.
  auto t = sys_days(1994y / November / 6) + 8h + 49min + 37s;
  EXPECT_EQ(formatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(parseHTTPDate(s), std::optional<sys_seconds>(t)) << s;
  // Nothing is corrected or rolled over: a zone other than GMT, 31 February and hour 25 each give
  // no value at all.
  for (const char* s : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                        "Sun, 06 Nov 1994 25:49:37 GMT", "1994-11-06T08:49:37Z"})
    EXPECT_EQ(parseHTTPDate(s), std::nullopt) << s;
}

}  // namespace
}  // namespace vl::httpd
