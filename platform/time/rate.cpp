/*
 * Keeps the bucket without a timer: advance works out what has accrued since last_, and reserveN
 * subtracts the request, letting the balance go negative. The time needed to refill that debt
 * becomes the wait. WaitNFor reserves first, then sleeps without holding mu_, and hands the tokens
 * back through CancelAt if the sleep is cut short. A Reservation holds a plain pointer to its
 * Limiter, so the Limiter must outlive it.
 */
#include "platform/time/rate.hpp"

#include <cmath>
#include <string>

namespace tarnisol::platform::rate {

namespace {

Duration Since(TimePoint a, TimePoint b) {
  return Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(a - b).count());
}

TimePoint Add(TimePoint t, Duration d) { return t + std::chrono::nanoseconds(d.Nanoseconds()); }

double Seconds(Duration d) {
  // Whole seconds and the remainder are converted separately, because a large nanosecond count may
  // not fit a double exactly.
  const int64_t ns = d.Nanoseconds();
  const int64_t sec = ns / Second.Nanoseconds(), nsec = ns % Second.Nanoseconds();
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

// The time it takes to gather `tokens` at `limit` per second, truncated to
// whole nanoseconds; "forever" when the limit is not positive or the time
// does not fit.
Duration DurationFromTokens(Limit limit, double tokens) {
  if (limit <= 0) return InfDuration;
  // 600 tokens at 1000 per second give 0.6 s, or 600000000 ns.
  const double ns = 1e9 * (tokens / limit);
  // NaN would pass both range tests below, and casting it or an out-of-range double to int64_t is
  // undefined. The bound is 2^63, one above the largest int64_t.
  if (std::isnan(ns)) return InfDuration;
  if (ns >= 9.2233720368547758e18) return InfDuration;
  if (ns <= -9.2233720368547758e18) return MinDuration;
  return Duration(static_cast<int64_t>(ns));
}

double TokensFromDuration(Limit limit, Duration d) {
  if (limit <= 0) return 0;
  return Seconds(d) * limit;
}

Error Exceeds(int n, int burst) {
  return NewError("rate: Wait(n=" + std::to_string(n) + ") exceeds limiter's burst " + std::to_string(burst));
}
Error WouldExceedDeadline(int n) {
  return NewError("rate: Wait(n=" + std::to_string(n) + ") would exceed context deadline");
}

}  // namespace

Duration Reservation::DelayFrom(TimePoint now) const {
  if (!ok_) return InfDuration;
  Duration d = Since(time_to_act_, now);
  // A moment already past gives zero, not a negative delay.
  return d < Duration() ? Duration() : d;
}

void Reservation::CancelAt(TimePoint now) {
  if (!ok_ || !lim_) return;
  std::lock_guard lock(lim_->mu_);
  if (lim_->limit_ == Inf || tokens_ == 0 || time_to_act_ < now) return;
  // Tokens reserved after this one stay taken.
  const double restore = tokens_ - TokensFromDuration(limit_, Since(lim_->last_event_, time_to_act_));
  // At 10 tokens per second, a reservation of 5 followed by one acting 0.2 s later gives back 5 -
  // 2 = 3. Zero or less means later reservations rely on all of it.
  if (restore <= 0) return;
  TimePoint t, last;
  double tokens;
  lim_->advance(now, t, last, tokens);
  tokens += restore;
  if (const double burst = lim_->burst_; tokens > burst) tokens = burst;
  lim_->last_ = t;
  lim_->tokens_ = tokens;
  // Only the latest reservation can pull last_event_ back. The negated count gives a negative
  // duration: 5 tokens at 10 per second move it 0.5 s earlier, unless that falls before now.
  if (time_to_act_ == lim_->last_event_) {
    const TimePoint prev = Add(time_to_act_, DurationFromTokens(limit_, -static_cast<double>(tokens_)));
    if (!(prev < now)) lim_->last_event_ = prev;
  }
}

// A null time source is replaced by SystemTime().
Limiter::Limiter(Limit r, int burst, std::shared_ptr<TimeSource> time)
    : limit_(r), burst_(burst), tokens_(burst), time_(time ? std::move(time) : SystemTime()) {
  last_ = time_->Mono();
  last_event_ = last_;
}

Limit Limiter::GetLimit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

int Limiter::Burst() const {
  std::lock_guard lock(mu_);
  return burst_;
}

void Limiter::advance(TimePoint now, TimePoint& new_now, TimePoint& new_last, double& tokens) const {
  TimePoint last = last_;
  // A now earlier than last_ counts as no time elapsed, so the balance cannot shrink. With 2
  // tokens at 10 per second, 0.3 s later there are 5, capped at the burst.
  if (now < last) last = now;
  const Duration elapsed = Since(now, last);
  tokens = tokens_ + TokensFromDuration(limit_, elapsed);
  if (const double burst = burst_; tokens > burst) tokens = burst;
  new_now = now;
  new_last = last;
}

Reservation Limiter::reserveN(TimePoint now, int n, Duration max_future) {
  std::lock_guard lock(mu_);
  Reservation r;
  r.lim_ = this;
  // Returns before advance, where zero elapsed time multiplied by infinity would give NaN.
  if (limit_ == Inf) {
    r.ok_ = true;
    r.tokens_ = n;
    r.time_to_act_ = now;
    return r;
  }
  if (limit_ == 0) {
    // No refill: only what the burst still holds.
    if (burst_ >= n) {
      r.ok_ = true;
      burst_ -= n;
    }
    r.tokens_ = burst_;
    r.time_to_act_ = now;
    return r;
  }
  TimePoint t, last;
  double tokens;
  advance(now, t, last, tokens);
  // With 2 tokens left at 10 per second, taking 5 leaves -3 and a wait of 0.3 s.
  tokens -= n;
  Duration wait;
  if (tokens < 0) wait = DurationFromTokens(limit_, -tokens);
  r.ok_ = n <= burst_ && wait <= max_future;
  r.limit_ = limit_;
  // tokens_ and last_event_ are stored only on success, so a refused request takes nothing.
  if (r.ok_) {
    r.tokens_ = n;
    r.time_to_act_ = Add(t, wait);
    last_ = t;
    tokens_ = tokens;
    last_event_ = r.time_to_act_;
  } else {
    last_ = last;
  }
  return r;
}

Reservation Limiter::ReserveN(TimePoint now, int n) { return reserveN(now, n, InfDuration); }

Error Limiter::WaitN(const Context& ctx, int n) { return WaitNFor(ctx, n, InfDuration); }

Error Limiter::WaitNFor(const Context& ctx, int n, Duration max_wait) {
  int burst;
  Limit limit;
  {
    std::lock_guard lock(mu_);
    burst = burst_;
    limit = limit_;
  }
  // Tested before the context, so an oversized request gets this error even if the context has
  // already ended.
  if (n > burst && limit != Inf) return Exceeds(n, burst);
  if (Error err = ctx.Err()) return err;
  Duration wait_limit = max_wait;
  // The deadline becomes a remaining duration, which can then bound a wait counted from the
  // source's own now.
  if (auto dl = ctx.Deadline()) wait_limit = std::min(wait_limit, Since(*dl, MonoClock::now()));
  const TimePoint now = time_->Mono();
  Reservation r = reserveN(now, n, wait_limit);
  if (!r.ok_) return WouldExceedDeadline(n);
  const Duration delay = r.DelayFrom(now);
  if (delay == Duration()) return {};
  if (time_->SleepUntil(r.time_to_act_, ctx)) return {};
  // The context ended first: the tokens go back.
  r.CancelAt(time_->Mono());
  Error err = ctx.Err();
  // Falls back to ErrCanceled so that an interrupted sleep is not reported as success.
  return err ? err : ErrCanceled;
}

}  // namespace tarnisol::platform::rate
