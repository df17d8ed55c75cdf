#pragma once
// The engine versions this client ships and announces.
inline constexpr const char* kSingboxVersion = "1.13.13";
inline constexpr const char* kXrayVersion = "26.7.11";
