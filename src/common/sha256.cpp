/*
 * Computes SHA-256 through OpenSSL's EVP interface, keeping the context behind Impl so that the
 * header needs no OpenSSL include. sha256File feeds a file block by block into one hasher and
 * turns open and read failures into error values.
 */
#include "common/sha256.hpp"

#include <cerrno>
#include <istream>
#include <vector>

#include <openssl/evp.h>

#include "sys/descriptors.hpp"

namespace vl {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() : ctx(EVP_MD_CTX_new()) { reset(); }
  ~Impl() { EVP_MD_CTX_free(ctx); }
  void reset() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
// A moved-from hasher has no Impl left, so it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string Sha256::finishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  impl_->reset();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: the byte 0xa3 becomes "a3".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

Result<std::string> sha256File(const std::filesystem::path& path) {
  errno = 0;
  auto stream = sys::openReadStream(path);
  if (!stream) return std::unexpected(systemError("open", path.string(), errno != 0 ? errno : EIO));
  std::istream& in = *stream;
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<char> buf(kBlock);
  Sha256 h;
  while (true) {
    // Cleared so that a stale errno from earlier work is not reported; EIO stands in when the
    // failure sets none.
    errno = 0;
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize got = in.gcount();
    // The last, short block sets eof yet still delivers bytes, so they are hashed before the
    // stream state is checked.
    if (got > 0) h.update(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    if (in.bad()) {
      return std::unexpected(systemError("read", path.string(), errno != 0 ? errno : EIO));
    }
    if (in.eof()) break;
  }
  return h.finishHex();
}

}  // namespace vl
