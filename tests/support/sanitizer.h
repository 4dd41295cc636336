// Whether this build runs under AddressSanitizer: its allocator keeps its own books, so checks of
// the address space or of malloc's figures mean nothing there.
#pragma once

namespace folivo::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace folivo::test
