/*
 * Writes manifest texts to a temporary file, reads them with Load and checks either the resulting
 * fields or the error. The round-trip tests encode the loaded value again and compare it byte for
 * byte, which fixes key order, defaults and escaping at once. The error tests compare messages in
 * full, since Load is expected to pass on what the decoder or the file system reported. Every test
 * makes its own directory, so none depends on another.
 */
#include "manifest/manifest.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace vl::manifest {
namespace {

namespace fs = std::filesystem;
using vl::test::TempDir;
using vl::test::writeFile;

// Each call writes the same file name, replacing the previous text, so one directory can serve a
// whole table of cases.
Result<Manifest> loadText(const TempDir& dir, const std::string& text) {
  writeFile(dir / "manifest.json", text);
  return Load(dir / "manifest.json");
}

// The input mixes unknown keys, odd letter case, a language that is not kept and a nearly empty
// resource. After loading, unknown keys are gone and every known key is present in a fixed order.
TEST(ManifestLoad, FullViewReencodesEveryKey) {
  TempDir dir;
  auto m = loadText(dir, R"({
    "version": "1.5.0", "timestamp": "2024-01-02T03:04:05Z", "app_version": "0.9",
    "extra_top": true,
    "resources": {
      "zeta": {"id": "other-id"},
      "alpha": {
        "ID": "alpha",
        "name": {"en": "Alpha", "zh": "甲", "fr": "Alpha FR", "de": 5},
        "description": {"ja": "説明"},
        "category": "model", "Priority": "blocking", "version": "2",
        "size": 1234, "urls": [
          {"url": "https://h.example/a?x=1&y=<2>", "source": "main", "region": "eu",
           "headers": {"Authorization": "t", "A": "b"}},
          {"url": "huggingface://org/repo/file.bin", "headers": null}],
        "sha256": "ab", "chunk_sha256": ["c1", "c2"], "chunk_size": 10,
        "target_path": "models/a", "extract": true, "extract_format": "zip",
        "depends_on": ["zeta"], "tags": [], "platform": ["windows"],
        "gpu_required": true, "min_vram_gb": 8, "post_install": "run.bat",
        "patch": {"base_version": "1", "patch_url": "u", "patch_sha256": "p",
                  "patch_size": 99, "algorithm": "bsdiff"},
        "unknown": {"nested": [1, 2, 3]}
      }
    }
  })");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // Resources come out sorted, "alpha" before "zeta", although the input has them the other way
  // round. An empty "tags" list stays [], while a missing one becomes null, so the two remain
  // distinct. The id of "zeta" stays "other-id"; it is not replaced by the map key.
  const std::string want =
      R"({"version":"1.5.0","timestamp":"2024-01-02T03:04:05Z","app_version":"0.9","resources":{)"
      R"("alpha":{"id":"alpha","name":{"en":"Alpha","zh":"甲","ja":""},)"
      R"("description":{"en":"","zh":"","ja":"説明"},"category":"model","priority":"blocking",)"
      R"("version":"2","size":1234,"urls":[)"
      R"({"url":"https://h.example/a?x=1\u0026y=\u003c2\u003e","source":"main","region":"eu",)"
      R"("headers":{"A":"b","Authorization":"t"}},)"
      R"({"url":"huggingface://org/repo/file.bin","source":"","region":"","headers":null}],)"
      R"("sha256":"ab","chunk_sha256":["c1","c2"],"chunk_size":10,"target_path":"models/a",)"
      R"("extract":true,"extract_format":"zip","depends_on":["zeta"],"tags":[],)"
      R"("platform":["windows"],"gpu_required":true,"min_vram_gb":8,"post_install":"run.bat",)"
      R"("patch":{"base_version":"1","patch_url":"u","patch_sha256":"p","patch_size":99,)"
      R"("algorithm":"bsdiff"}},)"
      R"("zeta":{"id":"other-id","name":{"en":"","zh":"","ja":""},)"
      R"("description":{"en":"","zh":"","ja":""},"category":"","priority":"","version":"",)"
      R"("size":0,"urls":null,"sha256":"","chunk_sha256":null,"chunk_size":0,"target_path":"",)"
      R"("extract":false,"extract_format":"","depends_on":null,"tags":null,"platform":null,)"
      R"("gpu_required":false,"min_vram_gb":0,"post_install":"","patch":null}}})";
  EXPECT_EQ(json::encode(*m).value(), want);
}

// A missing key and an explicit null load alike: strings become empty, and resources is written as
// null, not as an empty object.
TEST(ManifestLoad, EmptyOrNullResources) {
  TempDir dir;
  for (const char* text : {"{}", R"({"resources": null, "version": null})"}) {
    SCOPED_TRACE(text);
    auto m = loadText(dir, text);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(json::encode(*m).value(),
              R"({"version":"","timestamp":"","app_version":"","resources":null})");
  }
}

// Types are strict: the string "5" is not accepted as a number, nor 1.5 as a size. A null is
// accepted where a value is expected and leaves the field at its default.
TEST(ManifestLoad, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"size as string", R"({"resources":{"a":{"size":"5"}}})", false},
      {"size with fraction", R"({"resources":{"a":{"size":1.5}}})", false},
      {"name as plain string", R"({"resources":{"a":{"name":"Alpha"}}})", false},
      {"known language not a string", R"({"resources":{"a":{"name":{"en":1}}}})", false},
      {"gpu_required as string", R"({"resources":{"a":{"gpu_required":"yes"}}})", false},
      {"patch as array", R"({"resources":{"a":{"patch":[]}}})", false},
      {"header value not a string", R"({"resources":{"a":{"urls":[{"headers":{"k":1}}]}}})", false},
      {"resources as array", R"({"resources":[]})", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"truncated", R"({"resources":{)", false},
      {"trailing garbage", "{} x", false},
      {"empty file", "", false},
      // Only the known languages are read here; others are not looked at.
      {"other language not a string", R"({"resources":{"a":{"name":{"de":5}}}})", true},
      {"nulls leave fields empty", R"({"resources":{"a":{"urls":null,"patch":null,"size":null}}})", true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = loadText(dir, c.text);
    // The error is read only when loading failed, since a successful result has none to show.
    EXPECT_EQ(m.has_value(), c.ok) << (m ? "" : m.error().message());
    if (!m && !c.ok) {
      // The decoder's own error, not wrapped.
      Manifest probe;
      // Decoding the same text directly gives the reference message. Equality means that Load adds
      // no path or prefix of its own.
      auto want = json::decode(c.text, probe);
      ASSERT_FALSE(want.has_value());
      EXPECT_EQ(m.error().message(), want.error().message());
    }
  }
}

// Field names match in any case at every level, down to "EN" and "URL". Names that are data, such
// as resource keys and header names, must keep the spelling they came with.
TEST(ManifestLoad, KeysMatchWithoutRegardToCase) {
  TempDir dir;
  auto m = loadText(dir, R"({"RESOURCES":{"Key":{"Target_Path":"x/y","SIZE":7,
                           "name":{"EN":"e"},"urls":[{"URL":"http://h/f","Headers":{"K":"v"}}]}}})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // An ASSERT, because the next line dereferences the optional and would be undefined without a
  // value.
  ASSERT_TRUE(m->Resources.has_value());
  const Resource& r = m->Resources->at("Key");  // map keys keep their case
  EXPECT_EQ(r.TargetPath, "x/y");
  EXPECT_EQ(r.Size, 7);
  EXPECT_EQ(r.Name.EN, "e");
  ASSERT_TRUE(r.URLs.has_value());
  EXPECT_EQ(r.URLs->at(0).URL, "http://h/f");
  EXPECT_EQ(r.URLs->at(0).Headers, (std::map<std::string, std::string>{{"K", "v"}}));
}

TEST(ManifestLoad, ReadErrorsAreReturnedUnchanged) {
  TempDir dir;
  // The directory is still empty, so opening the file fails. Besides the text, the error must
  // carry the not_found code, which lets callers recognise a missing manifest without comparing
  // messages.
  auto missing = Load(dir / "manifest.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            fmt::format("open {}: No such file or directory", (dir / "manifest.json").string()));
  EXPECT_TRUE(missing.error().is(ErrorCode::not_found));

  // A directory under the file's name fails at a later step: the expected message begins with
  // "read", not "open".
  fs::create_directories(dir / "dir.json");
  auto isDir = Load(dir / "dir.json");
  ASSERT_FALSE(isDir.has_value());
  EXPECT_EQ(isDir.error().message(),
            fmt::format("read {}: Is a directory", (dir / "dir.json").string()));
}

}  // namespace
}  // namespace vl::manifest
