/*
 * Picks a signing certificate source, turns it into osslsigncode arguments and runs that program
 * to sign or verify a Windows executable. Signing first checks that the signer's fields fit
 * together, then finds the tool, then puts the password in a file that lives only as long as the
 * call. Both runs are judged by exit code, and the program's output serves only to word the error.
 * Whether a file carries a signature at all is read straight from its PE headers, without
 * osslsigncode, and says nothing about the signature being valid.
 */
#include "release/authenticode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "platform/child.hpp"
#include "platform/platform.hpp"
#include "platform/secret_file.hpp"

namespace vl::release {

namespace fs = std::filesystem;

namespace {

Result<std::string> osslsigncode(const std::optional<std::string>& searchPath) {
  auto exe = platform::lookPath("osslsigncode", searchPath);
  if (!exe) return fail("osslsigncode not found in PATH (Debian package osslsigncode)");
  return *exe;
}

// What osslsigncode says went wrong: its error and mismatch lines, else
// its last lines.
std::string reason(const std::string& output) {
  std::vector<std::string> lines, errors;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t");
    // The trailing set also holds \r, so output with CRLF line ends leaves no stray carriage
    // return in the message.
    const auto last = line.find_last_not_of(" \t\r");
    if (first == std::string::npos) continue;
    line = line.substr(first, last - first + 1);
    // "rror" matches both "Error" and "error" without folding case.
    if (line.find("rror") != std::string::npos || line.find("MISMATCH") != std::string::npos ||
        line.find("No signature") != std::string::npos)
      errors.push_back(line);
    lines.push_back(line);
  }
  // With no telling line, the last three are used: five lines give the third to the fifth, two
  // give both, and empty output gives an empty reason.
  if (errors.empty())
    errors.assign(lines.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(lines.size(), 3)), lines.end());
  std::string out;
  // At most the first four are joined with "; ", which keeps a long run of errors to one readable
  // line.
  for (std::size_t i = 0; i < errors.size() && i < 4; ++i) out += (out.empty() ? "" : "; ") + errors[i];
  return out;
}

// An owner-only directory for the password file, removed with this object.
struct PrivateDir {
  // Empty means there is nothing to remove.
  fs::path dir;
  ~PrivateDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// The top byte is widened before its shift, since 0x80 or more shifted by 24 would not fit a
// signed int. The bytes 80 00 00 00 give 0x80.
std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// Exactly one source must be named, PKCS#12 or PKCS#11, and the certificate and key fields belong
// to the second. A password is not asked for here, as both kinds may do without. Signing calls
// this itself, and makeRelease calls it earlier so that a bad signer fails before the output
// folder exists.
Result<void> checkSigner(const AuthenticodeSigner& s) {
  const bool token = !s.pkcs11Module.empty();
  if (!s.pkcs12.empty() && token) return fail("give a PKCS#12 file or a PKCS#11 module, not both");
  if (s.pkcs12.empty() && !token) return fail("no code-signing certificate: give a PKCS#12 file or a PKCS#11 module");
  if (token && (s.certificate.empty() || s.key.empty()))
    return fail("a PKCS#11 token needs the certificate (URI or file) and the key's URI");
  if (!token && (!s.certificate.empty() || !s.key.empty()))
    return fail("a certificate and key are given with a PKCS#11 module only (a PKCS#12 file holds both)");
  std::error_code ec;
  if (!s.pkcs12.empty() && !fs::is_regular_file(s.pkcs12, ec)) return fail("no PKCS#12 file at {}", s.pkcs12.string());
  for (const auto& url : s.timestampURLs)
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      return fail("the timestamp server must be an http:// or https:// URL, not \"{}\"", url);
  return {};
}

Result<void> signExecutable(const AuthenticodeSigner& s, const fs::path& in, const fs::path& out) {
  if (auto r = checkSigner(s); !r) return r;
  auto tool = osslsigncode(s.searchPath);
  if (!tool) return fail(tool.error());

  std::vector<std::string> args{"sign"};
  if (!s.pkcs12.empty()) {
    args.insert(args.end(), {"-pkcs12", s.pkcs12.string()});
  } else {
    if (!s.pkcs11Engine.empty()) args.insert(args.end(), {"-pkcs11engine", s.pkcs11Engine});
    args.insert(args.end(), {"-pkcs11module", s.pkcs11Module});
    std::error_code ec;
    // The certificate field holds either a file or a URI, and what is on disk decides: an existing
    // regular file goes in as -certs, anything else is passed on as a pkcs11: URI.
    if (fs::is_regular_file(s.certificate, ec))
      args.insert(args.end(), {"-certs", s.certificate});
    else
      args.insert(args.end(), {"-pkcs11cert", s.certificate});
    args.insert(args.end(), {"-key", s.key});
  }

  // The password goes through a file: an argument shows in every process list.
  PrivateDir secret;
  // A password file wins over a password in memory, and with neither no -readpass is given. The
  // directory object is declared outside these branches because the file in it must last until
  // osslsigncode has run.
  if (!s.passwordFile.empty()) {
    if (auto r = platform::checkPrivateFile(s.passwordFile); !r)
      return fail(Error::wrap(r.error(), "password file refused: {}", r.error()));
    args.insert(args.end(), {"-readpass", s.passwordFile.string()});
  } else if (s.password) {
    std::error_code ec;
    secret.dir = fs::temp_directory_path(ec) / fmt::format("velloran-sign-{:x}", std::random_device{}());
    // create_directory returns false when the name is already taken, so a directory made by
    // someone else is refused and not reused.
    if (ec || !fs::create_directory(secret.dir, ec) || ec) {
      // Cleared before returning, or the destructor would delete a directory this call did not
      // create.
      secret.dir.clear();
      return fail("cannot make a private directory for the signing password: {}", ec.message());
    }
    fs::permissions(secret.dir, fs::perms::owner_all, ec);
    const fs::path file = secret.dir / "password";
    // If the write fails, the return destroys the directory object and takes the directory with
    // it.
    if (auto r = platform::writePrivateFile(file, *s.password); !r) return fail(r.error());
    args.insert(args.end(), {"-readpass", file.string()});
  }

  for (const auto& url : s.timestampURLs) args.insert(args.end(), {"-ts", url});
  args.insert(args.end(), {"-h", "sha256", "-n", s.description, "-in", in.string(), "-out", out.string()});
  auto run = platform::runCapture(*tool, args, {}, {});
  if (!run) return fail(Error::wrap(run.error(), "osslsigncode failed: {}", run.error()));
  if (run->exitCode != 0) {
    std::error_code ec;
    // A failed run may leave a partial output file, which could be taken for a signed one. The
    // removal's own error is dropped so that the signing error is the one reported.
    fs::remove(out, ec);
    return fail("signing {} failed: {}", in.filename().string(), reason(run->output));
  }
  return {};
}

Result<bool> hasAuthenticode(const fs::path& exe) {
  auto f = openFile(exe, "rb");
  if (!f) return fail(f.error());
  unsigned char head[0x400] = {};
  // A short read is no error: n is the number of bytes really present, and the checks below
  // compare offsets with it.
  const std::size_t n = std::fread(head, 1, sizeof head, f->get());
  auto notPE = [&] { return fail("{} is not a Windows executable", exe.filename().string()); };
  // The DOS header is 0x40 bytes long, and its last four, at 0x3c, hold the offset of the PE
  // header.
  if (n < 0x40 || head[0] != 'M' || head[1] != 'Z') return notPE();
  const std::uint32_t pe = le32(head + 0x3c);
  if (pe + 24 + 2 > n || head[pe] != 'P' || head[pe + 1] != 'E' || head[pe + 2] || head[pe + 3]) return notPE();
  // The optional header follows the 4-byte "PE\0\0" mark and the 20-byte COFF header.
  const std::uint32_t opt = pe + 24;
  const std::uint16_t magic = le16(head + opt);
  if (magic != 0x10b && magic != 0x20b) return notPE();
  // The directory count and the directories sit 16 bytes further on in PE32+ (0x20b) than in PE32
  // (0x10b). With the PE header at 128, a PE32+ file has its optional header at 152, the count at
  // 260, the directories at 264 and the certificate entry at 264 + 4 * 8 = 296.
  const std::uint32_t count = opt + (magic == 0x20b ? 108 : 92);
  const std::uint32_t dirs = opt + (magic == 0x20b ? 112 : 96);
  constexpr std::uint32_t kCertificateTable = 4;
  if (dirs + (kCertificateTable + 1) * 8 > n) return notPE();
  // A count of 4 covers entries 0 to 3 only, so the file is a valid executable without a
  // certificate entry: the answer is false, not an error.
  if (le32(head + count) <= kCertificateTable) return false;
  const unsigned char* entry = head + dirs + kCertificateTable * 8;
  // The entry is an offset and a size, and a zero in either means no signature is attached.
  return le32(entry) != 0 && le32(entry + 4) != 0;
}

Result<void> verifyAuthenticode(const fs::path& exe, const fs::path& caFile,
                                const std::optional<std::string>& searchPath) {
  auto tool = osslsigncode(searchPath);
  if (!tool) return fail(tool.error());
  std::vector<std::string> args{"verify"};
  // Leaving the option out, not passing an empty one, is what selects osslsigncode's default CA.
  if (!caFile.empty()) args.insert(args.end(), {"-CAfile", caFile.string()});
  args.insert(args.end(), {"-in", exe.string()});
  auto run = platform::runCapture(*tool, args, {}, {});
  if (!run) return fail(Error::wrap(run.error(), "osslsigncode failed: {}", run.error()));
  if (run->exitCode != 0) return fail("the Authenticode signature does not verify: {}", reason(run->output));
  return {};
}

}  // namespace vl::release
