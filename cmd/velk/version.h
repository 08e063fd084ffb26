#pragma once
namespace velk {
inline constexpr const char* kVersion = "1.1.15";
}
