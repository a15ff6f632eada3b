/*
 * Tells a visitor how long the visit still lasts, as a Polish sentence and as CSS for a shrinking
 * bar. Both take the time left from `remaining`, and the CSS is produced only when there is a
 * sentence to go with it.
 */
#include "public-shares/visits/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace torvex::publicshares::visits {
namespace {

// The time left, or nothing for an open visit or one without an end.
std::optional<base::Duration> remaining(const visit& claims, base::Time now) {
  if (claims.Subject.empty() || claims.Subject == "open" || claims.ExpiresAt == 0) {
    return std::nullopt;
  }
  const base::Duration left = base::Time::FromUnix(claims.ExpiresAt).sub(now);
  // An ended visit is treated like one without an end, so the callers do not see zero or negative
  // time.
  if (left <= base::Duration::zero()) return std::nullopt;
  return left;
}

}  // namespace

std::string sessionDeadline(const visit& claims, base::Time now) {
  const std::optional<base::Duration> left = remaining(claims, now);
  if (!left) return {};
  // The nearest whole minute, a half minute rounding up.
  const auto minutes = (*left + std::chrono::seconds(30)) / std::chrono::minutes(1);
  // Reached with less than 30 seconds left: 29 s plus 30 s divides to 0, while 30 s gives 1 and 90
  // s gives 2.
  if (minutes <= 0) {
    return "Dostęp wygasa lada chwila. Po wygaśnięciu trzeba będzie wpisać hasło ponownie.";
  }
  return fmt::format(
      "Dostęp wygasa za {} min. Potem trzeba będzie potwierdzić uprawnienie ponownie.", minutes);
}

std::optional<std::string> sessionCountdownCSS(const visit& claims, base::Time now) {
  if (sessionDeadline(claims, now).empty()) return std::nullopt;
  const std::optional<base::Duration> left = remaining(claims, now);
  if (!left) return std::nullopt;
  // A full bar stands for an hour or more; 45 minutes left starts it at 0.7500.
  const double fraction =
      std::min(1.0, std::chrono::duration<double>(*left) / std::chrono::hours(1));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*left).count();
  // Doubled braces are fmt's escape for literal ones. With reduced motion the bar stays at its
  // starting width.
  return fmt::format(
      ".session-track{{display:block;height:4px;margin-top:.5rem;border-radius:2px;"
      "background:rgba(11,29,58,.12);overflow:hidden}}"
      ".session-fill{{display:block;height:100%;background:var(--owner-accent);"
      "transform-origin:left center;transform:scaleX({:.4f});"
      "animation:torvex-session {}s linear forwards}}"
      "@keyframes torvex-session{{to{{transform:scaleX(0)}}}}"
      "@media (prefers-reduced-motion:reduce){{.session-fill{{animation:none}}}}",
      fraction, seconds);
}

}  // namespace torvex::publicshares::visits
