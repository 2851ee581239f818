/*
 * Builds a release folder from one executable: the executable, an optional bspatch and patch, a
 * zip and the version.json feed. The options are checked first, then the executables are copied or
 * signed into the folder, and size, digest, patch and zip are taken from those placed files. The
 * feed is filled in along the way, signed once complete and written last. An error after the
 * folder was made leaves its files there, and a later run refuses that folder because it is not
 * empty.
 */
#include "release/release.hpp"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/sha256.hpp"
#include "platform/child.hpp"
#include "platform/platform.hpp"
#include "updater/signature.hpp"
#include "updater/updater.hpp"

namespace vl::release {

namespace fs = std::filesystem;

namespace {

// Goes by the name alone, ignoring case, so "App.EXE" is a Windows build too.
bool isWindowsBuild(const fs::path& exe) {
  std::string ext = exe.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".exe";
}

// Published names go into URLs as they are, so they keep to plain characters.
Result<void> checkPublishedName(const std::string& name) {
  // An empty name is refused, and so is any slash, which keeps a version such as "../x" from
  // leading out of the release folder.
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+';
  });
  if (!plain) return fail("\"{}\" cannot be published as is: use letters, digits, '.', '_', '+', '-'", name);
  return {};
}

// The platform of a build: Windows by its name, others by their ELF header.
Result<std::string> platformOf(const fs::path& exe) {
  if (isWindowsBuild(exe)) return std::string("windows-x64");
  auto in = openFile(exe, "rb");
  if (!in) return fail(in.error());
  // Twenty bytes reach just far enough: the ELF machine field is at offsets 18 and 19.
  unsigned char head[20] = {};
  if (std::fread(head, 1, sizeof head, in->get()) != sizeof head || head[0] != 0x7f || head[1] != 'E' ||
      head[2] != 'L' || head[3] != 'F')
    return fail("cannot tell the platform of {}: pass --platform", exe.string());
  // Byte 5 gives the file's byte order, where 2 is big-endian. An x86-64 build is little-endian
  // and has 3e 00 there, which reads as 0x3e; an arm64 one has b7 00, read as 0xb7.
  const unsigned machine = head[5] == 2 ? (head[18] << 8 | head[19]) : (head[18] | head[19] << 8);
  if (machine == 0x3e) return std::string("linux-x64");
  if (machine == 0xb7) return std::string("linux-arm64");
  return fail("cannot tell the platform of {} (ELF machine {:#x}): pass --platform", exe.string(), machine);
}

Result<void> copyInto(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("copy {} to {}: {}", src.string(), dst.string(), ec.message());
  return {};
}

Result<std::int64_t> fileSize(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  if (ec) return fail("stat {}: {}", p.string(), ec.message());
  return static_cast<std::int64_t>(n);
}

// When the build was made: the executable's modification time, in UTC.
json::Time buildTime(const fs::path& exe) {
  using namespace std::chrono;
  std::error_code ec;
  auto t = fs::last_write_time(exe, ec);
  // An unreadable time is no reason to fail the release, so the present time stands in. Below,
  // fractions of a second are cut off, not rounded.
  auto sys = ec ? system_clock::now() : file_clock::to_sys(t);
  return json::Time::fromUtc(time_point_cast<nanoseconds>(floor<seconds>(sys)));
}

Result<std::string> previousVersionOf(const ReleaseOptions& o) {
  // A version that was given wins, and the old feed is then not read at all.
  if (!o.previousVersion.empty()) return o.previousVersion;
  const fs::path feed = o.previous.parent_path() / "version.json";
  auto text = readWholeFile(feed);
  if (!text)
    return fail("the version of {} is unknown: pass --previous-version, or keep its release's "
                "version.json beside it", o.previous.string());
  updater::VersionInfo prev;
  // A feed that parses but has an empty version is refused as well, since the version becomes part
  // of the patch's name.
  if (auto r = json::decodeFirst(*text, prev); !r || prev.Version.empty())
    return fail("{} names no version: pass --previous-version", feed.string());
  return prev.Version;
}

// bsdiff, the program whose patches the launcher's bspatch applies.
Result<void> runBsdiff(const ReleaseOptions& o, const fs::path& from, const fs::path& to,
                       const fs::path& patch) {
  auto bsdiff = platform::lookPath("bsdiff", o.searchPath);
  if (!bsdiff) return fail("bsdiff not found in PATH (Debian package bsdiff)");
  // The order matters: old file, new file, then the patch to write. Swapped, the patch would lead
  // from the new version back to the old.
  auto run = platform::runCapture(*bsdiff, {from.string(), to.string(), patch.string()}, {}, {});
  if (!run) return fail(Error::wrap(run.error(), "bsdiff failed: {}", run.error()));
  if (run->exitCode != 0) return fail("bsdiff failed: exit status {}\n{}", run->exitCode, run->output);
  return {};
}

Result<void> writeZip(const fs::path& zipPath, const std::vector<fs::path>& files,
                      const fs::path& executable) {
  int err = 0;
  zip_t* za = zip_open(zipPath.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return fail("cannot create {} (libzip error {})", zipPath.string(), err);
  for (const fs::path& f : files) {
    // libzip reads the file only when the archive is closed, so the files must stay in place and
    // unchanged until then.
    zip_source_t* src = zip_source_file(za, f.string().c_str(), 0, -1);  // -1: to the end
    // Only the file name is stored, so the zip is flat. Once added, the source belongs to the
    // archive, which is why it is freed below only when adding failed.
    zip_int64_t idx = src ? zip_file_add(za, f.filename().string().c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
      if (src) zip_source_free(src);
      // The message is built before the archive is discarded, because its text belongs to the
      // archive.
      Error e(fmt::format("cannot add {} to {}: {}", f.string(), zipPath.string(), zip_strerror(za)));
      zip_discard(za);
      return fail(e);
    }
    // Unpacked on Linux, the launcher must still be executable.
    const zip_uint32_t mode = f == executable ? 0100755 : 0100644;
    // Zip keeps the Unix mode in the upper 16 bits of the attributes: 0100755 is 0x81ed, stored as
    // 0x81ed0000.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  // The archive is really written here, so read errors and a full disk show up at this point. A
  // failed close leaves the handle open, and it still has to be discarded.
  if (zip_close(za) != 0) {
    Error e(fmt::format("cannot write {}: {}", zipPath.string(), zip_strerror(za)));
    zip_discard(za);
    return fail(e);
  }
  return {};
}

}  // namespace

// Slashes at the end are dropped first, so joining does not double them. With the base "B/",
// linux-x64 gives "B/linux-x64" and windows-x64 gives plain "B".
std::string platformURL(std::string baseURL, const std::string& platform) {
  while (baseURL.ends_with('/')) baseURL.pop_back();
  return platform == "windows-x64" ? baseURL : baseURL + "/" + platform;
}

// A new platform has to be added here, in platformOf if it is to be recognised from the file, and
// in the usage text.
bool knownPlatform(std::string_view platform) {
  return platform == "windows-x64" || platform == "linux-x64" || platform == "linux-arm64";
}

std::string urlFileName(std::string_view url) {
  // Query and fragment go first, as a slash inside them would otherwise be taken for a path
  // separator: "a/b.zip?p=c/d" gives "b.zip". A URL that ends in a slash gives an empty name.
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

Result<ReleaseSummary> makeRelease(const ReleaseOptions& o, const SigningKey& key) {
  if (o.version.empty()) return fail("no version given");
  if (!o.baseURL.starts_with("http://") && !o.baseURL.starts_with("https://"))
    return fail("the base URL must be an http:// or https:// URL, not \"{}\"", o.baseURL);
  std::error_code ec;
  if (!fs::is_regular_file(o.executable, ec)) return fail("no executable at {}", o.executable.string());
  const bool windows = isWindowsBuild(o.executable);
  std::string platform = o.platform;
  if (platform.empty()) {
    auto p = platformOf(o.executable);
    if (!p) return fail(p.error());
    platform = *p;
  }
  if (!knownPlatform(platform)) return fail("unknown platform \"{}\"", platform);
  // Catches both mismatches, an .exe given for Linux and another file given for windows-x64. A
  // Linux platform passed by option is not compared with the ELF header.
  if (windows != (platform == "windows-x64"))
    return fail("{} is not a build for {}", o.executable.string(), platform);
  const std::string base = platformURL(o.baseURL, platform);
  if (o.authenticode && !windows)
    return fail("Authenticode signing is for Windows builds, and {} is none", o.executable.string());
  // Signing checks this again, but here it fails before the output folder is created.
  if (o.authenticode)
    if (auto r = checkSigner(*o.authenticode); !r) return fail(r.error());
  if (windows && o.bspatchExe.empty())
    return fail("a Windows build needs --bspatch <bspatch.exe>: its launcher patches with the one beside it");
  const std::string exeName = o.executable.filename().string();
  const std::string stem = o.executable.stem().string();
  if (auto r = checkPublishedName(exeName); !r) return fail(r.error());
  if (auto r = checkPublishedName(o.version); !r) return fail(r.error());

  // A folder is written once and whole: leftovers of another run could be published.
  if (fs::exists(o.outDir, ec) && !fs::is_empty(o.outDir, ec))
    return fail("{} is not empty; write each release to a folder of its own", o.outDir.string());
  fs::create_directories(o.outDir, ec);
  if (ec) return fail("create {}: {}", o.outDir.string(), ec.message());

  // Signed as they are copied: the digests, the patch and the zip are all
  // taken from the signed files.
  auto place = [&](const fs::path& src, const fs::path& dst) -> Result<void> {
    // The source files are only read; the signature goes into the copy.
    if (o.authenticode) return signExecutable(*o.authenticode, src, dst);
    return copyInto(src, dst);
  };
  const fs::path outExe = o.outDir / exeName;
  if (auto r = place(o.executable, outExe); !r) return fail(r.error());
  std::vector<fs::path> zipped{outExe};
  if (!o.bspatchExe.empty()) {
    const fs::path bspatch = o.outDir / o.bspatchExe.filename();
    if (auto r = place(o.bspatchExe, bspatch); !r) return fail(r.error());
    zipped.push_back(bspatch);
  }

  ReleaseSummary out;
  out.platform = platform;
  out.feedURL = base + "/version.json";
  updater::VersionInfo info;
  info.Version = o.version;
  info.Platform = platform;
  // Taken from the original file, because the copy in the folder was written just now and would
  // give the time of the release.
  info.BuildTime = json::formatRFC3339(buildTime(o.executable));
  info.DownloadURL = base + "/" + exeName;
  auto sum = sha256File(outExe);
  if (!sum) return fail(sum.error());
  info.Checksum = *sum;
  if (!o.notesFile.empty()) {
    auto notes = readWholeFile(o.notesFile);
    if (!notes) return fail(notes.error());
    while (!notes->empty() && (notes->back() == '\n' || notes->back() == '\r')) notes->pop_back();
    info.ReleaseNotes = std::move(*notes);
  }
  info.ForceUpdate = o.forceUpdate;
  info.UpdatedAt = o.updatedAt ? *o.updatedAt
                               : json::Time::fromUtc(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())));
  out.executable = outExe;
  auto fullSize = fileSize(out.executable);
  if (!fullSize) return fail(fullSize.error());
  info.Size = *fullSize;
  // Without a previous executable the feed simply carries no delta entry, and launchers have the
  // full download.
  if (!o.previous.empty()) {
    auto from = previousVersionOf(o);
    if (!from) return fail(from.error());
    const std::string patchName = fmt::format("{}-{}-to-{}.patch", stem, *from, o.version);
    // Checked again because the old version may come from a feed file and has not been looked at
    // yet. With stem "app", 1.2 and 1.3, the name is "app-1.2-to-1.3.patch".
    if (auto r = checkPublishedName(patchName); !r) return fail(r.error());
    const fs::path patch = o.outDir / patchName;
    // Compared with the placed executable, not the original: the patch must produce the very bytes
    // whose digest the feed gives.
    if (auto r = runBsdiff(o, o.previous, out.executable, patch); !r) return fail(r.error());
    auto patchSize = fileSize(patch);
    if (!patchSize) return fail(patchSize.error());
    // A patch of equal size is dropped too, since it saves nothing. The file is removed so that it
    // is not published without a feed entry, and the note tells the user why.
    if (*patchSize >= *fullSize) {
      fs::remove(patch, ec);
      out.note = fmt::format("no patch offered: it would be {} bytes, the executable is {}", *patchSize,
                             *fullSize);
    } else {
      auto patchSum = sha256File(patch);
      if (!patchSum) return fail(patchSum.error());
      info.DeltaUpdate = updater::DeltaUpdateInfo{.VersionFrom = *from,
                                                  .VersionTo = o.version,
                                                  .PatchURL = base + "/" + patchName,
                                                  .PatchSize = *patchSize,
                                                  .PatchSHA256 = *patchSum,
                                                  .FullSize = *fullSize};
      out.patch = patch;
    }
  }

  // The README goes into the zip under its own file name and is not copied into the folder.
  if (!o.readme.empty()) zipped.push_back(o.readme);
  // Windows is shortened in the name: "app-1.3-windows.zip" beside "app-1.3-linux-arm64.zip".
  out.zip = o.outDir / fmt::format("{}-{}-{}.zip", stem, o.version, windows ? "windows" : platform);
  if (auto r = writeZip(out.zip, zipped, out.executable); !r) return fail(r.error());

  // Signed over the feed as the launcher will read it back: every key but
  // "signature", in the canonical form both sides compute.
  auto unsignedText = json::encode(info);
  if (!unsignedText) return fail(unsignedText.error());
  auto doc = json::parse(*unsignedText);
  if (!doc) return fail(doc.error());
  auto message = updater::signedFeedText(*doc);
  if (!message) return fail(message.error());
  // Every field of the feed must be set before this point. One changed later would not match the
  // signed text.
  auto sig = key.sign(*message);
  if (!sig) return fail(sig.error());
  // Adding the signature does not upset it, because the signed text leaves that key out.
  info.Signature = *sig;

  // The feed last: a folder without one is plainly unfinished.
  auto text = json::encodeIndent(info);
  if (!text) return fail(text.error());
  out.feed = o.outDir / "version.json";
  if (auto r = platform::writeFileAtomic(out.feed, *text + "\n", 0644); !r) return fail(r.error());
  return out;
}

}  // namespace vl::release
