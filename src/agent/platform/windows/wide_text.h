/*
 * Each conversion calls the Windows API twice, first to measure and then to fill a string of
 * exactly that size.
 */
#pragma once
// UTF-8 and the UTF-16 that Windows APIs take, for the Windows implementations only.

#include <windows.h>

#include <string>

namespace vtq::win {

inline std::wstring widen(const std::string& text) {
  // The API rejects a length of zero, so empty text is answered here.
  if (text.empty()) return {};
  // With no flags set, malformed UTF-8 becomes replacement characters instead of failing the
  // conversion.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

inline std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace vtq::win
