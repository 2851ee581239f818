// velloran-release: key pairs, release folders and their verification.
// scripts/release.sh is the usual way in; see "Releasing" in README.md.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "release/authenticode.hpp"
#include "release/keys.hpp"
#include "release/release.hpp"
#include "release/verify.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl::release;

// Printed to stdout by the help commands and to stderr after a usage error. It is kept by hand: a
// new option needs its line here, a take() in its command and, if it has no value, an entry in
// main's flag list.
constexpr const char* kUsage =
    "Usage:\n"
    "  velloran-release keygen <private key file>\n"
    "      Makes an Ed25519 key pair: the private key (mode 0600) and <file>.pub,\n"
    "      and prints the public key for the \"update_public_key\" setting.\n"
    "  velloran-release make --version V --exe FILE --base-url URL --out DIR [options]\n"
    "      --previous FILE        previous release's executable: a bsdiff patch from it\n"
    "                             is offered when smaller than the executable\n"
    "      --previous-version V   its version (default: the version.json beside it)\n"
    "      --notes FILE           release notes\n"
    "      --force                mark the update as forced\n"
    "      --bspatch FILE         bspatch.exe to ship beside a Windows build (.exe)\n"
    "      --readme FILE          README to put in the zip\n"
    "      --key FILE             signing key (default: the VL_RELEASE_KEY variable)\n"
    "      --platform P           linux-x64, linux-arm64 or windows-x64 (default: from the\n"
    "                             executable); the folder is published at the base URL for\n"
    "                             windows-x64, at <base URL>/<platform> for the others\n"
    "      Authenticode (Windows builds; osslsigncode signs the executable and bspatch.exe\n"
    "      before anything is taken from them):\n"
    "      --sign-pkcs12 FILE       certificate and key in a PKCS#12 file; or a PKCS#11 token:\n"
    "      --sign-pkcs11-module M   the token's module, with\n"
    "      --sign-cert C            the certificate (a pkcs11: URI or a PEM file) and\n"
    "      --sign-key URI           the key (a pkcs11: URI)\n"
    "      --sign-pkcs11-engine E   the OpenSSL engine (default: osslsigncode's)\n"
    "      --sign-pass-file FILE    owner-only file holding the password or PIN (default:\n"
    "                               the VL_SIGN_PASS variable; none when neither is set)\n"
    "      --timestamp-url URL      RFC 3161 timestamp server (default: no timestamp)\n"
    "      --authenticode-ca FILE   CA for checking the signatures (default: the system's)\n"
    "      The folder is then verified as by verify.\n"
    "  velloran-release verify <folder> <public key> [--previous FILE]\n"
    "  velloran-release verify <folder> --unsigned [--previous FILE]\n"
    "      The public key as base64 text or a file holding it (keygen's .pub);\n"
    "      --unsigned checks a folder for launchers without a key.\n"
    "      Without --previous a patch is tried on <folder>/../<version_from>/<exe>.\n"
    "      --authenticode-ca FILE   CA the executables' Authenticode signatures must chain\n"
    "                               to (default: the system's); signed ones are always checked\n"
    "      --require-authenticode   unsigned Windows executables are a problem\n";

// Returns 2 for a wrong command line. The commands return 1 when the work itself fails and 0 on
// success, so scripts can tell the cases apart.
int usage(const std::string& why) {
  std::fprintf(stderr, "%s\n\n%s", why.c_str(), kUsage);
  return 2;
}

// "--name value" pairs and flags after the command; the rest positional.
struct Args {
  // Keyed by the option with its dashes. When an option is repeated, the last value replaces the
  // earlier ones.
  std::map<std::string, std::string> named;
  std::vector<std::string> positional;
  // Set when the last argument is an option that still needs a value. main looks at it before
  // running a command.
  std::string error;
};

// Knows only which options are flags, and leaves it to each command to reject names it does not
// take. "verify out --unsigned --previous old.exe" gives the positional "verify" nothing, as
// parsing starts after the command: "out" is positional, --unsigned is "1" and --previous is
// "old.exe".
Args parseArgs(int argc, char** argv, int from, const std::vector<std::string>& flags) {
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.starts_with("--")) {
      a.positional.push_back(arg);
      continue;
    }
    if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
      a.named[arg] = "1";
    } else if (i + 1 < argc) {
      // The next argument is consumed whatever it looks like, so "--key --force" makes "--force"
      // the value of --key.
      a.named[arg] = argv[++i];
    } else {
      a.error = fmt::format("{} needs a value", arg);
    }
  }
  return a;
}

// Removes what it returns, so after a command has taken all its options, whatever is left in the
// map is unknown. A missing option and one with an empty value both come back as an empty string.
std::string take(Args& a, const std::string& name) {
  auto it = a.named.find(name);
  if (it == a.named.end()) return {};
  // Copied out first, because erasing the entry destroys the string.
  std::string v = it->second;
  a.named.erase(it);
  return v;
}

int keygen(Args a) {
  // keygen takes no options, so even a flag that another command knows is refused here.
  if (a.positional.size() != 1 || !a.named.empty()) return usage("keygen takes one file name");
  auto key = generateKeyFiles(a.positional[0]);
  if (!key) {
    std::fprintf(stderr, "keygen: %s\n", key.error().message().c_str());
    return 1;
  }
  fmt::print("Private key: {} (mode 0600). Keep it out of every repository.\n", a.positional[0]);
  fmt::print("Public key:  {}.pub\n", a.positional[0]);
  fmt::print("In config/settings.json of the launchers to be updated:\n");
  // Only the public half is printed; the private one stays in its file.
  fmt::print("  \"update_public_key\": \"{}\"\n", key->publicKeyBase64());
  return 0;
}

// Shared by make and verify, so both print the same lines and return the same exit code. Passed
// checks go to stdout and problems to stderr, and all of them are listed before the verdict.
int report(const VerifyOptions& o) {
  VerifyReport r = verifyRelease(o);
  for (const auto& c : r.checked) fmt::print("  ok: {}\n", c);
  for (const auto& p : r.problems)
    std::fprintf(stderr, "  FAILED %s: %s\n", p.field.c_str(), p.message.c_str());
  if (!r.ok()) {
    std::fprintf(stderr, "Release folder %s failed verification (%zu problem%s); do not publish it.\n",
                 o.folder.string().c_str(), r.problems.size(), r.problems.size() == 1 ? "" : "s");
    return 1;
  }
  fmt::print("Release folder {} verified.\n", o.folder.string());
  return 0;
}

// Works in three stages: take every option, build the folder, then verify it. Usage errors are all
// found in the first stage, before the signing key is loaded or anything is written.
int make(Args a) {
  ReleaseOptions o;
  o.version = take(a, "--version");
  o.executable = take(a, "--exe");
  o.baseURL = take(a, "--base-url");
  o.outDir = take(a, "--out");
  o.previous = take(a, "--previous");
  o.previousVersion = take(a, "--previous-version");
  o.notesFile = take(a, "--notes");
  // A flag is stored as "1", so not empty means it was given.
  o.forceUpdate = !take(a, "--force").empty();
  o.bspatchExe = take(a, "--bspatch");
  o.readme = take(a, "--readme");
  o.platform = take(a, "--platform");
  const std::string keyFile = take(a, "--key");
  AuthenticodeSigner signer;
  signer.pkcs12 = take(a, "--sign-pkcs12");
  signer.pkcs11Module = take(a, "--sign-pkcs11-module");
  signer.pkcs11Engine = take(a, "--sign-pkcs11-engine");
  signer.certificate = take(a, "--sign-cert");
  signer.key = take(a, "--sign-key");
  signer.passwordFile = take(a, "--sign-pass-file");
  // The signer can hold several servers, but the option map keeps one value for each name, so at
  // most one comes from the command line.
  if (auto url = take(a, "--timestamp-url"); !url.empty()) signer.timestampURLs.push_back(url);
  const std::string authenticodeCA = take(a, "--authenticode-ca");
  // A certificate or key alone also counts as a wish to sign. The incomplete signer then reaches
  // checkSigner and fails there with a message, where otherwise the release would quietly go out
  // unsigned.
  const bool signing = !signer.pkcs12.empty() || !signer.pkcs11Module.empty() || !signer.certificate.empty() ||
                       !signer.key.empty();
  if (signing) {
    // The variable is read only when signing and only without a password file. Set but empty, it
    // gives an empty password, which differs from no password at all.
    if (const char* pass = std::getenv(kSigningPasswordVariable); pass != nullptr && signer.passwordFile.empty())
      signer.password = pass;
    o.authenticode = std::move(signer);
  } else if (!signer.passwordFile.empty() || !signer.timestampURLs.empty()) {
    // These options mean nothing without a certificate, so they are refused and not dropped.
    return usage("--sign-pass-file and --timestamp-url go with --sign-pkcs12 or --sign-pkcs11-module");
  }
  // Every take() must come before this line: an option taken later would be reported as unknown.
  if (!a.named.empty()) return usage(fmt::format("unknown option {}", a.named.begin()->first));
  if (!a.positional.empty()) return usage(fmt::format("unexpected argument {}", a.positional[0]));
  if (o.version.empty() || o.executable.empty() || o.baseURL.empty() || o.outDir.empty())
    return usage("make needs --version, --exe, --base-url and --out");

  // nullopt, not an empty path, is what sends loadSigningKey to the environment variable.
  auto key = loadSigningKey(keyFile.empty() ? std::nullopt : std::optional<fs::path>(keyFile));
  if (!key) {
    std::fprintf(stderr, "make: %s\n", key.error().message().c_str());
    return 1;
  }
  auto made = makeRelease(o, *key);
  if (!made) {
    std::fprintf(stderr, "make: %s\n", made.error().message().c_str());
    return 1;
  }
  fmt::print("Release {} written to {}:\n", o.version, o.outDir.string());
  fmt::print("  {}\n", made->executable.filename().string());
  if (made->patch) fmt::print("  {}\n", made->patch->filename().string());
  fmt::print("  {}\n  {}\n", made->zip.filename().string(), made->feed.filename().string());
  // Says why no patch is offered, in the case where one was made and turned out too large.
  if (!made->note.empty()) fmt::print("  ({})\n", made->note);
  fmt::print("For {} launchers: publish the folder's files so that the feed is {}\n", made->platform,
             made->feedURL);
  fmt::print("Verifying:\n");
  // The finished folder is checked against the public half of the key that just signed it. The
  // result is make's exit code, so make can return 1 with the files already written, and a script
  // must not publish on their presence alone.
  VerifyOptions check;
  check.folder = o.outDir;
  check.publicKey = key->publicKeyBase64();
  check.previous = o.previous;
  check.authenticodeCA = authenticodeCA;
  // Once signing was asked for, an executable without a signature must count as a problem.
  check.requireAuthenticode = o.authenticode.has_value();
  return report(check);
}

int verify(Args a) {
  VerifyOptions o;
  o.previous = take(a, "--previous");
  // Allowing an unsigned feed has to be asked for by name, and below it excludes giving a key as
  // well.
  o.allowUnsigned = !take(a, "--unsigned").empty();
  o.authenticodeCA = take(a, "--authenticode-ca");
  o.requireAuthenticode = !take(a, "--require-authenticode").empty();
  if (!a.named.empty()) return usage(fmt::format("unknown option {}", a.named.begin()->first));
  if (a.positional.empty() || a.positional.size() > 2) return usage("verify takes a folder and a public key");
  o.folder = a.positional[0];
  if (a.positional.size() == 2 && o.allowUnsigned) return usage("verify takes a public key or --unsigned, not both");
  if (a.positional.size() == 2) {
    o.publicKey = a.positional[1];
    std::error_code ec;
    // The second argument is a file if one exists by that name, otherwise the key text itself.
    if (fs::is_regular_file(o.publicKey, ec)) {
      auto text = vl::readWholeFile(o.publicKey);
      if (!text) {
        std::fprintf(stderr, "verify: %s\n", text.error().message().c_str());
        return 1;
      }
      o.publicKey = *text;
      // keygen ends the .pub file with a newline, which is no part of the base64 text. The cast is
      // needed because isspace is undefined for negative char values.
      while (!o.publicKey.empty() && std::isspace(static_cast<unsigned char>(o.publicKey.back())))
        o.publicKey.pop_back();
    }
  }
  return report(o);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no command given");
  const std::string cmd = argv[1];
  // Tested before parsing, since parseArgs would not reject what follows a help command.
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    fmt::print("{}", kUsage);
    return 0;
  }
  // Options without a value must be listed here, or they would swallow the argument after them.
  // The list serves all commands: "keygen --force" parses, and keygen then refuses it.
  Args a = parseArgs(argc, argv, 2, {"--force", "--unsigned", "--require-authenticode"});
  if (!a.error.empty()) return usage(a.error);
  if (cmd == "keygen") return keygen(std::move(a));
  if (cmd == "make") return make(std::move(a));
  if (cmd == "verify") return verify(std::move(a));
  return usage(fmt::format("unknown command {}", cmd));
}
