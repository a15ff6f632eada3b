/*
 * Admits password attempts per client address and blocks an address after repeated failures. Begin
 * hands back a function whose first call passes the outcome to finish, which frees the slot,
 * counts a failure and may start the block that Blocked and Snapshot report. The records sit in
 * one map under mu_, keyed by the printed address, so both spellings of an IPv4 address share a
 * record. Lapsed records with nothing running are dropped by sweep or by the next Begin for their
 * address.
 */
#include "public-shares/abuse/guard.hpp"

#include <atomic>

#include "base/strings.hpp"
#include "public-shares/abuse/address.hpp"

namespace torvex::publicshares::abuse {

const base::Error ErrTrustedProxies =
    base::Error::New("trusted_proxies requires exact unscoped IP addresses");

namespace {

// The key of a usable address.
std::optional<std::string> Key(std::string_view text) {
  std::optional<Address> a = ParseAddress(text);
  if (!a) return std::nullopt;
  return a->text();
}

}  // namespace

base::Result<std::unique_ptr<Guard>> Guard::New(const std::vector<std::string>& proxies,
                                                std::function<base::Time()> now) {
  std::set<std::string> trusted;
  for (const std::string& text : proxies) {
    std::optional<Address> a = ParseAddress(text);
    if (!a || a->unspecified() || a->multicast()) return base::Fail(ErrTrustedProxies);
    trusted.insert(a->text());
  }
  return std::unique_ptr<Guard>(new Guard(std::move(trusted), std::move(now)));
}

std::optional<std::string> Guard::Source(const base::HTTPRequest& request) const {
  const std::string remote = request.RemoteAddr();
  const std::string_view host = SplitHost(remote).value_or(std::string_view(remote));
  std::optional<Address> a = ParseAddress(host);
  if (!a) return std::nullopt;
  if (proxies_.contains(a->text())) {
    const std::vector<std::string> forwarded = request.header.Values("X-Forwarded-For");
    // Behind a trusted proxy the header must appear once and hold one address. A comma-separated
    // list fails to parse, so the code never has to choose among several hops.
    if (forwarded.size() != 1) return std::nullopt;
    a = ParseAddress(base::TrimSpace(forwarded.front()));
    if (!a || proxies_.contains(a->text())) return std::nullopt;
  }
  if (a->unspecified() || a->multicast()) return std::nullopt;
  return a->text();
}

base::Duration Guard::Blocked(const std::string& address) const {
  std::optional<std::string> key = Key(address);
  if (!key) return {};
  std::lock_guard lock(mu_);
  auto it = sources_.find(*key);
  if (it == sources_.end() || !(it->second->blocked > now_())) return {};
  return it->second->blocked.sub(now_());
}

std::optional<Finish> Guard::Begin(const std::string& address) {
  std::optional<std::string> key = Key(address);
  if (!key) return std::nullopt;
  std::lock_guard lock(mu_);
  const base::Time now = now_();
  auto it = sources_.find(*key);
  if (it != sources_.end() && !(it->second->until > now)) {
    // Replacing a lapsed record here would start a fresh count of running attempts while the old
    // ones still run, so the address waits for them to finish.
    if (it->second->active > 0) return std::nullopt;
    sources_.erase(it);
    it = sources_.end();
  }
  if (it == sources_.end()) {
    if (sources_.size() >= kMaxRecords) sweep(now);
    if (sources_.size() >= kMaxRecords) return std::nullopt;
    auto record = std::make_shared<source>();
    record->until = now.add(kWindow);
    it = sources_.emplace(*key, std::move(record)).first;
  }
  std::shared_ptr<source> record = it->second;
  if (record->blocked > now) return std::nullopt;
  if (record->active >= kConcurrent) return std::nullopt;
  ++record->active;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Copies of the returned function share done, so one outcome is counted however many copies are
  // called. Holding the record keeps it alive even if the map drops it.
  return Finish([this, key = *key, record, done](bool failed) {
    if (done->exchange(true)) return;
    finish(key, record, failed);
  });
}

void Guard::finish(const std::string& key, const std::shared_ptr<source>& record, bool failed) {
  std::lock_guard lock(mu_);
  const base::Time now = now_();
  --record->active;
  auto it = sources_.find(key);
  if (it == sources_.end() || it->second != record || !(record->until > now)) return;
  // Once a block is set, failures of attempts that were already running neither count nor extend
  // it.
  if (failed && record->blocked.is_zero()) {
    if (++record->failures >= kFailuresToBlock) {
      record->blocked = now.add(kBlock);
      // The record must outlast its block. With a first attempt at minute 0 and the twelfth
      // failure at minute 9, until moves from minute 10 to minute 19.
      record->until = record->blocked;
    }
  }
  if (record->active == 0 && record->failures == 0) sources_.erase(it);
}

void Guard::sweep(base::Time now) {
  std::erase_if(sources_, [&](const auto& entry) {
    return !(entry.second->until > now) && entry.second->active == 0;
  });
}

void Guard::Maintain(const base::Context& ctx) {
  while (ctx.wait_for(kSweepPeriod).ok()) {
    std::lock_guard lock(mu_);
    sweep(now_());
  }
}

std::vector<Ban> Guard::Snapshot() {
  std::lock_guard lock(mu_);
  const base::Time now = now_();
  sweep(now);
  std::vector<Ban> bans;
  for (const auto& [key, record] : sources_) {
    if (record->blocked > now) bans.push_back(Ban{key, record->blocked.unix_seconds()});
  }
  return bans;
}

std::size_t Guard::size() const {
  std::lock_guard lock(mu_);
  return sources_.size();
}

}  // namespace torvex::publicshares::abuse
