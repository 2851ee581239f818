#include "http/client/http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include <curl/curl.h>

#include "common/text.hpp"
#include "sys/descriptors.hpp"
#include "sys/text.hpp"

namespace vl::httpc {

namespace {

constexpr long kMaxRedirects = 10;
// Upper bound of one curl_multi_poll; the context's listener wakes it early.
constexpr int kPollMillis = 1000;

// Header lines and curl's messages end in a line break.
std::string_view trimLine(std::string_view s) { return trim(s, " \t\r\n"); }

// A redirect's "Location" taken against the URL that gave it.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_ALLOW_SPACE) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full != nullptr) {
      out = full;
      curl_free(full);
    }
  }
  curl_url_cleanup(u);
  return out;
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

// "scheme://host:port" of a URL, lower-cased: which idle handle is likely
// to hold a connection for it.
std::string originOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto end = url.find_first_of("/?#", scheme + 3);
  std::string o(url.substr(0, end));
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// One transfer's curl handles. The multi handle holds the connections the
// transfers left open; a handle is used by one request at a time.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // The origins its recent transfers reached, newest first.
  std::deque<std::string> origins;
  Clock::time_point idleSince;
};

constexpr std::size_t kOriginsPerHandle = 4;

void closeHandle(Handle& h) {
  if (h.easy != nullptr) curl_easy_cleanup(h.easy);
  if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  h.easy = nullptr;
  h.multi = nullptr;
}

Handle newHandle(CURLSH* share) {
  Handle h;
  h.easy = curl_easy_init();
  h.multi = curl_multi_init();
  if (h.easy == nullptr || h.multi == nullptr) {
    closeHandle(h);
    return h;
  }
  // The multi handle opens a socket pair for curl_multi_wakeup without
  // close-on-exec and hands out no way to reach it.
  sys::keepAllFromChildren();
  // Kept by curl_easy_reset.
  if (share != nullptr) curl_easy_setopt(h.easy, CURLOPT_SHARE, share);
  return h;
}

}  // namespace

struct ConnectionCache::Impl {
  explicit Impl(ConnectionCacheOptions o) : opts(o) {
    share = curl_share_init();
    if (share == nullptr) return;  // then handles share nothing but their own
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // The last response has gone: no handle uses the share any more.
  ~Impl() {
    closeIdle();
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->shareLocks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->shareLocks.at(static_cast<std::size_t>(data)).unlock();
  }

  // An idle handle that has reached `origin`, else the least recently used
  // one, else a new one (null handles when curl cannot make one).
  Handle take(const std::string& origin) {
    std::vector<Handle> expired;
    Handle h;
    {
      std::lock_guard lock(mu);
      expired = pruneLocked(Clock::now());
      auto it = std::find_if(idle.rbegin(), idle.rend(), [&](const Handle& c) {
        return std::find(c.origins.begin(), c.origins.end(), origin) != c.origins.end();
      });
      if (it != idle.rend()) {
        h = std::move(*it);
        idle.erase(std::next(it).base());
      } else if (!idle.empty()) {
        h = std::move(idle.front());
        idle.erase(idle.begin());
      }
    }
    for (auto& e : expired) closeHandle(e);
    if (h.easy != nullptr) return h;
    return newHandle(share);
  }

  // A handle whose transfer has ended (and left its multi handle).
  void give(Handle h, const std::vector<std::string>& reached) {
    for (const auto& o : reached) {
      if (o.empty()) continue;
      std::erase(h.origins, o);
      h.origins.push_front(o);
    }
    while (h.origins.size() > kOriginsPerHandle) h.origins.pop_back();
    h.idleSince = Clock::now();
    std::vector<Handle> expired;
    {
      std::lock_guard lock(mu);
      expired = pruneLocked(h.idleSince);
      if (!closed && opts.maxIdle > 0) {
        idle.push_back(std::move(h));
        while (idle.size() > opts.maxIdle) {
          expired.push_back(std::move(idle.front()));
          idle.erase(idle.begin());
        }
      } else {
        expired.push_back(std::move(h));
      }
    }
    for (auto& e : expired) closeHandle(e);
  }

  void closeIdle() {
    std::vector<Handle> all;
    {
      std::lock_guard lock(mu);
      all.swap(idle);
    }
    for (auto& h : all) closeHandle(h);
  }

  // Takes out the handles idle too long; they are closed outside the lock.
  std::vector<Handle> pruneLocked(Clock::time_point now) {
    std::vector<Handle> out;
    // Oldest first: the expired ones lead.
    while (!idle.empty() && now - idle.front().idleSince >= opts.maxIdleAge) {
      out.push_back(std::move(idle.front()));
      idle.erase(idle.begin());
    }
    return out;
  }

  const ConnectionCacheOptions opts;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
  std::mutex mu;  // guards idle and closed; never held while curl works
  std::vector<Handle> idle;  // least recently returned first
  bool closed = false;
};

namespace {

class CurlResponse final : public Response {
 public:
  CurlResponse(Context ctx, std::string method, std::string url,
               std::shared_ptr<ConnectionCache::Impl> cache)
      : ctx_(std::move(ctx)), method_(std::move(method)), url_(std::move(url)),
        cache_(std::move(cache)) {
    errbuf_[0] = '\0';
  }

  ~CurlResponse() override {
    ctx_.doneSignal().unlisten(listener_);
    {
      std::lock_guard lock(waker_->mu);
      waker_->multi = nullptr;
    }
    // Leaving the multi handle before the transfer's end closes the
    // connection: nothing half-read is ever reused.
    if (added_) curl_multi_remove_handle(handle_.multi, handle_.easy);
    if (cache_ != nullptr && handle_.easy != nullptr) {
      std::vector<std::string> reached = std::move(reached_);
      reached.push_back(origin_);
      char* effective = nullptr;
      if (curl_easy_getinfo(handle_.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
          effective != nullptr) {
        reached.push_back(originOf(effective) + proxyKey_);
      }
      // Nothing of this response stays in the handle; its connections,
      // TLS sessions and DNS answers do.
      curl_easy_reset(handle_.easy);
      cache_->give(std::move(handle_), reached);
    } else {
      closeHandle(handle_);
    }
    if (headerList_ != nullptr) curl_slist_free_all(headerList_);
  }

  static int onSocket(void*, curl_socket_t fd, curlsocktype) {
    sys::keepFromChildren(static_cast<std::intptr_t>(fd));
    return CURL_SOCKOPT_OK;
  }

  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  Result<void> start(const Request& req, const ClientOptions& opts) {
    platform::SystemProxy* system =
        opts.direct || platform::proxyVariablesSet() ? nullptr : opts.systemProxy.get();
    // curl keeps one proxy for a whole redirect chain; the system's choice
    // is per host, so the hops are followed here, each with its own.
    followHere_ = system != nullptr && system->active();
    // Proxies are set explicitly: curl itself ignores upper-case HTTP_PROXY.
    auto proxyFor = [system, direct = opts.direct](const std::string& url) {
      if (direct) return std::string();
      return system != nullptr ? system->proxyFor(url) : platform::variableProxyFor(url);
    };
    hopURL_ = url_;
    std::string proxy = proxyFor(hopURL_);
    proxyKey_ = proxy.empty() ? std::string() : " via " + proxy;
    origin_ = originOf(url_) + proxyKey_;
    handle_ = cache_ != nullptr ? cache_->take(origin_) : newHandle(nullptr);
    if (handle_.easy == nullptr || handle_.multi == nullptr) {
      return sendError("cannot create a curl handle");
    }

    curl_easy_setopt(handle_.easy, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(handle_.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_.easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_.easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_.easy, CURLOPT_FOLLOWLOCATION, followHere_ ? 0L : 1L);
    curl_easy_setopt(handle_.easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // HTTP/1.1 only: a response nobody reads then holds back its sender
    // through TCP alone, which is how a paused download keeps its connection.
    curl_easy_setopt(handle_.easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle_.easy, CURLOPT_BUFFERSIZE, static_cast<long>(kMaxBlock));
    curl_easy_setopt(handle_.easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#ifdef _WIN32
    // Curl runs on OpenSSL here too, with the CAs of the Windows certificate
    // store, so certificates installed there (a company's own CA) are trusted.
    curl_easy_setopt(handle_.easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    // curl opens its sockets without close-on-exec.
    curl_easy_setopt(handle_.easy, CURLOPT_SOCKOPTFUNCTION, &CurlResponse::onSocket);
    if (opts.timeout) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*opts.timeout).count();
      curl_easy_setopt(handle_.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
    }
    if (req.method == "HEAD") {
      curl_easy_setopt(handle_.easy, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET") {
      return sendError(fmt::format("unsupported method {}", req.method));
    }

    // OpenSSL's variable for a CA bundle of one's own: curl is built with a
    // bundle path and would not look at it.
    if (auto ca = sys::environmentVariable("SSL_CERT_FILE"); ca && !ca->empty()) {
      curl_easy_setopt(handle_.easy, CURLOPT_CAINFO, ca->c_str());
    }
    std::string noProxy = platform::noProxyVariable();
    if (!noProxy.empty()) curl_easy_setopt(handle_.easy, CURLOPT_NOPROXY, noProxy.c_str());

    bool hasAccept = false;
    for (const auto& [name, value] : req.headers) {
      if (equalFold(name, "Accept")) hasAccept = true;
      // "Name;" is curl's way of sending a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    if (!hasAccept) headerList_ = curl_slist_append(headerList_, "Accept:");
    curl_easy_setopt(handle_.easy, CURLOPT_HTTPHEADER, headerList_);

    curl_easy_setopt(handle_.easy, CURLOPT_HEADERFUNCTION, &CurlResponse::onHeader);
    curl_easy_setopt(handle_.easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle_.easy, CURLOPT_WRITEFUNCTION, &CurlResponse::onWrite);
    curl_easy_setopt(handle_.easy, CURLOPT_WRITEDATA, this);

    waker_->multi = handle_.multi;
    listener_ = ctx_.doneSignal().listen([w = waker_] {
      std::lock_guard lock(w->mu);
      if (w->multi != nullptr) curl_multi_wakeup(w->multi);
    });

    const std::string firstOrigin = originOf(url_);
    for (long hops = 0;; ++hops) {
      curl_easy_setopt(handle_.easy, CURLOPT_URL, hopURL_.c_str());
      curl_easy_setopt(handle_.easy, CURLOPT_PROXY, proxy.c_str());  // "" = no proxy
      // curl's own bearer auth, not a header line: without
      // CURLOPT_UNRESTRICTED_AUTH curl sends it to the first origin only,
      // on every hop that reaches it; hops followed here do the same.
      if (!req.bearerToken.empty() && (!followHere_ || originOf(hopURL_) == firstOrigin)) {
        curl_easy_setopt(handle_.easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
        curl_easy_setopt(handle_.easy, CURLOPT_XOAUTH2_BEARER, req.bearerToken.c_str());
      } else {
        curl_easy_setopt(handle_.easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(handle_.easy, CURLOPT_XOAUTH2_BEARER, nullptr);
      }
      if (curl_multi_add_handle(handle_.multi, handle_.easy) != CURLM_OK) {
        return sendError("cannot start the transfer");
      }
      added_ = true;

      if (auto r = drive([this] { return headersDone_ || redirectTo_.has_value(); }); !r) {
        if (r.error().is(ErrorCode::canceled) || r.error().is(ErrorCode::deadline_exceeded)) {
          return r;
        }
        return sendError(throughProxy(proxy, r.error().message()));
      }
      if (!redirectTo_) break;

      if (hops + 1 > kMaxRedirects) {
        return sendError(fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
      }
      auto next = resolveLocation(hopURL_, *redirectTo_);
      if (!next || !(startsWithFold(*next, "http://") || startsWithFold(*next, "https://"))) {
        return sendError(fmt::format("cannot follow the redirect to \"{}\"", *redirectTo_));
      }
      // Leaving the multi handle closes the redirect's connection unless
      // its body was all read.
      curl_multi_remove_handle(handle_.multi, handle_.easy);
      added_ = false;
      reached_.push_back(originOf(hopURL_) + proxyKey_);
      headers_.clear();
      blockStatus_ = 0;
      redirectTo_.reset();
      done_ = false;
      result_ = CURLE_OK;
      paused_ = false;
      errbuf_[0] = '\0';
      hopURL_ = std::move(*next);
      proxy = proxyFor(hopURL_);
      proxyKey_ = proxy.empty() ? std::string() : " via " + proxy;
    }
    if (done_ && result_ != CURLE_OK && !headersDone_) {
      return sendError(throughProxy(proxy, curlText(result_)));
    }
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

  std::string url() const override {
    char* u = nullptr;
    if (handle_.easy != nullptr &&
        curl_easy_getinfo(handle_.easy, CURLINFO_EFFECTIVE_URL, &u) == CURLE_OK && u != nullptr) {
      return u;
    }
    return hopURL_;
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
      curl_easy_pause(handle_.easy, CURLPAUSE_CONT);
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
      if (redirect && followHere_) {
        redirectTo_ = header("Location");
      } else if (!interim && !redirect) {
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
    // The body of a redirect being followed here.
    if (!headersDone_) return n;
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
      CURLMcode mc = curl_multi_perform(handle_.multi, &running);
      if (mc != CURLM_OK) return fail("{}", curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(handle_.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle_.easy) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready() || done_) return {};
      mc = curl_multi_poll(handle_.multi, nullptr, 0, kPollMillis, nullptr);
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

  // A failed transfer through a proxy says which proxy it was: the usual
  // cause is the proxy itself, refusing or unreachable.
  static std::string throughProxy(const std::string& proxy, std::string text) {
    if (proxy.empty()) return text;
    return fmt::format("through proxy {}: {}", proxy, text);
  }

  std::unexpected<Error> sendError(std::string_view text) const {
    return fail("{} \"{}\": {}", methodTitle(method_), url_, text);
  }

  Context ctx_;
  std::string method_;
  std::string url_;
  std::shared_ptr<ConnectionCache::Impl> cache_;
  Handle handle_;
  bool added_ = false;
  std::string origin_;    // with proxyKey_
  std::string proxyKey_;  // " via <proxy>" of the current hop, or empty
  std::string hopURL_;    // the URL being fetched: the request's or a redirect's
  bool followHere_ = false;  // redirects are followed here, not by curl
  std::optional<std::string> redirectTo_;  // "Location" of a redirect to follow
  std::vector<std::string> reached_;  // origins of hops followed here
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

std::optional<Clock::duration> parseRetryAfter(std::string_view value,
                                               std::chrono::system_clock::time_point now) {
  std::string_view v = trimLine(value);
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything beyond a day is as good as a day to every caller's cap.
    constexpr std::int64_t kDay = 86400;
    auto n = v.size() > 6 ? std::optional<std::int64_t>(kDay) : parseInteger<std::int64_t>(v);
    if (!n) return std::nullopt;
    return std::chrono::seconds(std::min(*n, kDay));
  }
  // curl reads the three date forms HTTP allows.
  const std::string text(v);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  auto wait = std::chrono::system_clock::from_time_t(at) - now;
  if (wait <= std::chrono::system_clock::duration::zero()) return Clock::duration::zero();
  return std::min(std::chrono::duration_cast<Clock::duration>(wait),
                  Clock::duration(std::chrono::hours(24)));
}

ConnectionCache::ConnectionCache(ConnectionCacheOptions opts)
    : impl_(std::make_shared<Impl>(opts)) {
  globalInit();
}

ConnectionCache::~ConnectionCache() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->closeIdle();
}

void ConnectionCache::closeIdle() { impl_->closeIdle(); }

std::string proxyInUse(platform::SystemProxy* system) {
  if (platform::proxyVariablesSet()) return "environment variables";
  return system != nullptr ? system->source() : "none";
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) { globalInit(); }

Result<std::unique_ptr<Response>> Client::send(const Context& ctx, const Request& req) const {
  globalInit();
  if (auto e = ctx.err()) return std::unexpected(*e);
  auto resp = std::make_unique<CurlResponse>(
      ctx, req.method, req.url, opts_.connections ? opts_.connections->impl_ : nullptr);
  if (auto r = resp->start(req, opts_); !r) return std::unexpected(r.error());
  return std::unique_ptr<Response>(std::move(resp));
}

}  // namespace vl::httpc
