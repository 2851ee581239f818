#include "http/client/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include "common/text.hpp"
#include "sys/descriptors.hpp"

namespace vl::httpc {

namespace {

constexpr long kMaxRedirects = 10;
// Upper bound of one curl_multi_poll; the context's listener wakes it early.
constexpr int kPollMillis = 1000;

// Header lines and curl's messages end in a line break.
std::string_view trimLine(std::string_view s) { return trim(s, " \t\r\n"); }

// The first non-empty variable of the list, in order.
std::string envFirst(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// Go's style of naming the request in an error: `Get "http://...": ...`.
std::string methodTitle(std::string_view method) {
  std::string m(method);
  for (std::size_t i = 0; i < m.size(); ++i) {
    m[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(m[i]))
                                    : std::tolower(static_cast<unsigned char>(m[i])));
  }
  return m;
}

// Shared with the context's listener, which may run on another thread while
// the response is being torn down.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

class CurlResponse final : public Response {
 public:
  CurlResponse(Context ctx, std::string method, std::string url)
      : ctx_(std::move(ctx)), method_(std::move(method)), url_(std::move(url)) {
    errbuf_[0] = '\0';
  }

  ~CurlResponse() override {
    ctx_.doneSignal().unlisten(listener_);
    {
      std::lock_guard lock(waker_->mu);
      waker_->multi = nullptr;
    }
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (headerList_ != nullptr) curl_slist_free_all(headerList_);
  }

  static int onSocket(void*, curl_socket_t fd, curlsocktype) {
    sys::keepFromChildren(static_cast<std::intptr_t>(fd));
    return CURL_SOCKOPT_OK;
  }

  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  Result<void> start(const Request& req, const ClientOptions& opts) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return sendError("cannot create a curl handle");
    // The multi handle opens a socket pair for curl_multi_wakeup without
    // close-on-exec and hands out no way to reach it.
    sys::keepAllFromChildren();

    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects);
    // HTTP/1.1 only: a response nobody reads then holds back its sender
    // through TCP alone, which is how a paused download keeps its connection.
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(kMaxBlock));
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#ifdef _WIN32
    // Curl runs on OpenSSL here too, with the CAs of the Windows certificate
    // store, so certificates installed there (a company's own CA) are trusted.
    curl_easy_setopt(easy_, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    // curl opens its sockets without close-on-exec.
    curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, &CurlResponse::onSocket);
    if (opts.timeout) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*opts.timeout).count();
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
    }
    if (req.method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET") {
      return sendError(fmt::format("unsupported method {}", req.method));
    }

    // Proxies are set explicitly: curl itself ignores upper-case HTTP_PROXY.
    // The lower-case spelling wins when both are set.
    std::string proxy = startsWithFold(url_, "https://")
                            ? envFirst({"https_proxy", "HTTPS_PROXY"})
                            : envFirst({"http_proxy", "HTTP_PROXY"});
    curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());  // "" = no proxy
    std::string noProxy = envFirst({"no_proxy", "NO_PROXY"});
    if (!noProxy.empty()) curl_easy_setopt(easy_, CURLOPT_NOPROXY, noProxy.c_str());

    bool hasAccept = false;
    for (const auto& [name, value] : req.headers) {
      if (equalFold(name, "Accept")) hasAccept = true;
      // "Name;" is curl's way of sending a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    if (!hasAccept) headerList_ = curl_slist_append(headerList_, "Accept:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);

    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlResponse::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlResponse::onWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      return sendError("cannot start the transfer");
    }
    waker_->multi = multi_;
    listener_ = ctx_.doneSignal().listen([w = waker_] {
      std::lock_guard lock(w->mu);
      if (w->multi != nullptr) curl_multi_wakeup(w->multi);
    });

    if (auto r = drive([this] { return headersDone_; }); !r) {
      if (r.error().is(ErrorCode::canceled) || r.error().is(ErrorCode::deadline_exceeded)) {
        return r;
      }
      return sendError(r.error().message());
    }
    if (done_ && result_ != CURLE_OK && !headersDone_) return sendError(curlText(result_));
    if (!headersDone_) return sendError("no response");
    return {};
  }

  int status() const override { return status_; }

  std::optional<std::string> header(std::string_view name) const override {
    for (const auto& [n, v] : headers_) {
      if (equalFold(n, name)) return v;
    }
    return std::nullopt;
  }

  Result<std::size_t> read(std::span<char> buf) override {
    std::size_t cap = std::min(buf.size(), kMaxBlock);
    if (cap == 0) return 0;
    if (overflowPos_ < overflow_.size()) {
      std::size_t n = std::min(cap, overflow_.size() - overflowPos_);
      std::memcpy(buf.data(), overflow_.data() + overflowPos_, n);
      overflowPos_ += n;
      if (overflowPos_ == overflow_.size()) {
        overflow_.clear();
        overflowPos_ = 0;
      }
      return n;
    }
    if (auto e = ctx_.err()) return std::unexpected(*e);
    if (done_) return finished();

    dest_ = buf.data();
    destCap_ = cap;
    destLen_ = 0;
    if (paused_) {
      // Delivers the block held back while nobody was reading.
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    auto r = drive([this] { return destLen_ > 0; });
    std::size_t n = destLen_;
    dest_ = nullptr;
    destCap_ = destLen_ = 0;
    if (!r) return std::unexpected(r.error());
    if (n > 0) return n;
    return finished();
  }

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t nitems, void* self) {
    static_cast<CurlResponse*>(self)->headerLine(std::string_view(data, size * nitems));
    return size * nitems;
  }

  static std::size_t onWrite(char* data, std::size_t size, std::size_t nitems, void* self) {
    return static_cast<CurlResponse*>(self)->write(data, size * nitems);
  }

  void headerLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new response: an interim one, a redirect, or the final one.
      headers_.clear();
      blockStatus_ = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        int code = 0;
        for (std::size_t i = 0; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
          code = code * 10 + (rest[i] - '0');
        }
        blockStatus_ = code;
      }
      return;
    }
    if (headersDone_) return;  // trailers
    std::string_view t = trimLine(line);
    if (t.empty()) {
      bool interim = blockStatus_ >= 100 && blockStatus_ < 200;
      bool redirect = blockStatus_ >= 300 && blockStatus_ < 400 && blockStatus_ != 304 &&
                      header("Location").has_value();
      if (!interim && !redirect) {
        status_ = blockStatus_;
        headersDone_ = true;
      }
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
      headers_.back().second += " ";
      headers_.back().second += t;
      return;
    }
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return;
    headers_.emplace_back(std::string(trimLine(t.substr(0, colon))),
                          std::string(trimLine(t.substr(colon + 1))));
  }

  std::size_t write(const char* data, std::size_t n) {
    if (dest_ == nullptr || destLen_ == destCap_) {
      // Nobody is asking: hold the block and stop reading the socket.
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    std::size_t take = std::min(n, destCap_ - destLen_);
    std::memcpy(dest_ + destLen_, data, take);
    destLen_ += take;
    if (take < n) {
      if (overflow_.capacity() == 0) overflow_.reserve(kMaxBlock);
      overflow_.insert(overflow_.end(), data + take, data + n);
    }
    return n;
  }

  // Runs the transfer until `ready` holds, the transfer ends, or the
  // context ends.
  template <class Pred>
  Result<void> drive(Pred ready) {
    while (true) {
      if (ready()) return {};
      if (auto e = ctx_.err()) return std::unexpected(*e);
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return fail("{}", curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready() || done_) return {};
      mc = curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
      if (mc != CURLM_OK) return fail("{}", curl_multi_strerror(mc));
    }
  }

  Result<std::size_t> finished() {
    if (result_ == CURLE_OK) return 0;
    return fail("{}", curlText(result_));
  }

  std::string curlText(CURLcode rc) const {
    if (errbuf_[0] != '\0') return std::string(trimLine(errbuf_));
    return curl_easy_strerror(rc);
  }

  std::unexpected<Error> sendError(std::string_view text) const {
    return fail("{} \"{}\": {}", methodTitle(method_), url_, text);
  }

  Context ctx_;
  std::string method_;
  std::string url_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headerList_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::uint64_t listener_ = 0;

  // Headers of the response being received; the final one once headersDone_.
  std::vector<std::pair<std::string, std::string>> headers_;
  int blockStatus_ = 0;
  int status_ = 0;
  bool headersDone_ = false;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool paused_ = false;

  // The caller's buffer while a read is in progress.
  char* dest_ = nullptr;
  std::size_t destCap_ = 0;
  std::size_t destLen_ = 0;
  // What a curl block brought beyond the caller's buffer.
  std::vector<char> overflow_;
  std::size_t overflowPos_ = 0;
};

}  // namespace

void globalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

Result<std::string> Response::readAll() {
  std::string out;
  std::string block(kMaxBlock, '\0');
  while (true) {
    auto n = read(block);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(block.data(), *n);
  }
}

Client::Client(ClientOptions opts) : opts_(opts) { globalInit(); }

Result<std::unique_ptr<Response>> Client::send(const Context& ctx, const Request& req) const {
  globalInit();
  if (auto e = ctx.err()) return std::unexpected(*e);
  auto resp = std::make_unique<CurlResponse>(ctx, req.method, req.url);
  if (auto r = resp->start(req, opts_); !r) return std::unexpected(r.error());
  return std::unique_ptr<Response>(std::move(resp));
}

}  // namespace vl::httpc
