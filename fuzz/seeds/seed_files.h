// What every seed writer does with its inputs: each becomes one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

// Writes `bytes` to folder/name, making the folder first.
inline void write(const std::filesystem::path& folder, const std::string& name, std::string_view bytes) {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write(const std::filesystem::path& folder, const std::string& name,
                  std::span<const std::uint8_t> bytes) {
  write(folder, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
