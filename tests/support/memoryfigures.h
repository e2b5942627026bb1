#pragma once

// AddressSanitizer holds freed memory back in its quarantine, so a process's peak and resident
// size grow under it without any leak; memory bounds are checked in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool MemoryFiguresHold = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool MemoryFiguresHold = false;
#else
inline constexpr bool MemoryFiguresHold = true;
#endif
#else
inline constexpr bool MemoryFiguresHold = true;
#endif
