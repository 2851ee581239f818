#pragma once

// The connections that segmented transfers hold to each host, all files
// together: a host is never asked for more than its cap at once.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"

namespace vl::download {

class HostSlots {
 public:
  explicit HostSlots(int cap) : cap_(cap < 1 ? 1 : cap) {}

  // Takes up to `want` slots of `host` (at least one): what is free at
  // once, or, when none is, the first to come free. The context's error
  // when it ends first.
  Result<int> acquire(const Context& ctx, const std::string& host, int want);
  void release(const std::string& host, int n);
  int inUse(const std::string& host) const;

  // The part of a URL that names its host: scheme and authority.
  static std::string hostOf(std::string_view url);

 private:
  const int cap_;
  mutable std::mutex mu_;  // guards the fields below
  std::map<std::string, int> used_;
  Signal freed_;  // fires at the next release, then is replaced
};

}  // namespace vl::download
