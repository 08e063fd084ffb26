// The part of libfmt that the command line calls, compiled into it. The shared libfmt would bring
// the shared C++ runtime along, and with it some two thousand symbol look-ups at every start.
// Whatever this misses still comes from libfmt.so (the link keeps it only when needed).
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
