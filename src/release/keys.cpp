/*
 * Makes, loads and uses the Ed25519 key that signs releases. A key comes from a new pair, from a
 * file or from an environment variable, and both loading ways end in the same parser, which takes
 * PEM or a base64 seed. Key files inside a git work tree are refused on reading as well as on
 * writing. Signatures and public keys leave as base64, while the private key leaves only as PEM.
 */
#include "release/keys.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "common/files.hpp"
#include "platform/secret_file.hpp"
#include "updater/signature.hpp"

namespace vl::release {

namespace fs = std::filesystem;

namespace {

// The deleter is bound here, so the header can hold the key with EVP_PKEY only declared, and
// copies of a SigningKey share one OpenSSL object that is freed with the last of them.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, &EVP_PKEY_free); }

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

Result<void> refuseRepository(const fs::path& path, std::string_view what) {
  if (auto repo = enclosingRepository(path))
    return fail("{} {} is inside the git work tree {}; keep signing keys outside every repository",
                what, path.string(), repo->string());
  return {};
}

}  // namespace

std::string encodeBase64(std::string_view raw) {
  // Every 3 bytes, or part of 3, become 4 characters: a 32-byte key gives 4 * (34 / 3) = 44 and a
  // 64-byte signature 88. EVP_EncodeBlock also writes a closing NUL, which lands on the string's
  // own terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<fs::path> enclosingRepository(const fs::path& path) {
  std::error_code ec;
  // Symbolic links are resolved first, so a link that leads into a repository counts as inside it.
  // The file need not exist yet, which lets key generation ask before writing.
  fs::path dir = fs::weakly_canonical(fs::absolute(path, ec), ec).parent_path();
  for (; !dir.empty(); dir = dir.parent_path()) {
    // .git may be a directory or, in linked work trees and submodules, a plain file, so only its
    // existence is tested. For repo/keys/k the folders tried are repo/keys, then repo.
    if (fs::exists(dir / ".git", ec)) return dir;
    // The root's parent is the root itself, so without this break the loop would not end.
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

Result<SigningKey> SigningKey::generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (k == nullptr) return fail("cannot generate an Ed25519 key");
  return SigningKey(own(k));
}

Result<SigningKey> SigningKey::parse(std::string_view text) {
  // Key files and variables often end in a newline, which is no part of the key. The memory BIO
  // below reads from this string without copying it, so it must outlive the BIO.
  const std::string t = trimmed(text);
  if (t.starts_with("-----BEGIN")) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(t.data(), static_cast<int>(t.size())),
                                                   &BIO_free);
    EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (k == nullptr) return fail("not a PEM private key");
    // Owned before the type check, so that a key of another kind is freed on the error return.
    auto key = own(k);
    if (EVP_PKEY_get_id(k) != EVP_PKEY_ED25519) return fail("the PEM key is not an Ed25519 key");
    return SigningKey(std::move(key));
  }
  // Anything without a PEM header is taken as a base64 seed and must decode to exactly 32 bytes.
  // OpenSSL derives the public half from it.
  auto seed = updater::decodeBase64(t);
  if (!seed || seed->size() != 32)
    return fail("not a signing key: expected PEM or the base64 of a 32-byte Ed25519 seed");
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed->data()), seed->size());
  if (k == nullptr) return fail("not an Ed25519 private key");
  return SigningKey(own(k));
}

Result<SigningKey> SigningKey::fromFile(const fs::path& path) {
  // Place and permissions are checked before the content is read, so a refused file is never
  // parsed.
  if (auto r = refuseRepository(path, "signing key"); !r) return fail(r.error());
  if (auto r = platform::checkPrivateFile(path); !r)
    return fail(Error::wrap(r.error(), "signing key refused: {}", r.error()));
  auto text = readWholeFile(path);
  if (!text) return fail(text.error());
  auto key = parse(*text);
  if (!key) return fail(Error::wrap(key.error(), "{}: {}", path.string(), key.error()));
  return key;
}

Result<SigningKey> loadSigningKey(const std::optional<fs::path>& file) {
  // A file that was named but fails is an error, with no falling back to the variable, so a
  // release is not signed with another key than the one asked for.
  if (file) return SigningKey::fromFile(*file);
  const char* env = std::getenv(kSigningKeyVariable);
  // A variable that is set but empty counts as not set.
  if (env == nullptr || *env == '\0')
    return fail("no signing key: pass --key <file> or set {}", kSigningKeyVariable);
  auto key = SigningKey::parse(env);
  if (!key) return fail(Error::wrap(key.error(), "{}: {}", kSigningKeyVariable, key.error()));
  return key;
}

std::string SigningKey::publicKeyBase64() const {
  std::string raw(32, '\0');
  // Goes in as the room available and comes back as the bytes written.
  std::size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &len);
  raw.resize(len);
  return encodeBase64(raw);
}

std::string SigningKey::pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher is given, so the PEM is unencrypted, and whoever stores it must protect it by file
  // permissions.
  PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The data pointer belongs to the BIO, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> SigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // No digest is named because Ed25519 hashes the message itself. For the same reason it signs in
  // one call over the whole message and not in updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return fail("cannot sign");
  sig.resize(len);
  return encodeBase64(sig);
}

Result<SigningKey> generateKeyFiles(const fs::path& privatePath) {
  if (auto r = refuseRepository(privatePath, "key file"); !r) return fail(r.error());
  fs::path pubPath = privatePath;
  pubPath += ".pub";
  std::error_code ec;
  // Checked before a key is made, so an old public key is not replaced while its private half is
  // still in use.
  if (fs::exists(pubPath, ec)) return fail("{} exists; a key pair is never overwritten", pubPath.string());
  auto key = SigningKey::generate();
  if (!key) return key;
  // The private half goes first: if it cannot be written, no .pub appears for a key that nobody
  // holds.
  if (auto r = platform::writePrivateFile(privatePath, key->pem()); !r) return fail(r.error());
  std::ofstream pub(pubPath, std::ios::binary);
  pub << key->publicKeyBase64() << '\n';
  // Closing flushes the stream, so a full disk shows up in the test below and does not go
  // unnoticed.
  pub.close();
  if (!pub) return fail("cannot write {}", pubPath.string());
  return key;
}

}  // namespace vl::release
