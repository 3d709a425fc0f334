#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace orvane {
// The HE layer defines the real context; this area only passes it by reference.
class HeContext
{
public:
  int id = 0;
};
} // namespace orvane

namespace orvane::test {

/// TempDir is a fresh directory (mkdtemp) removed with its contents at scope exit.
class TempDir
{
public:
  TempDir()
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane_test_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(const std::string& name) const { return (path / name).string(); }
  std::string str() const { return path.string(); }

private:
  std::filesystem::path path;
};

/// Returns the bytes of s in lower-case hexadecimal.
inline std::string toHex(const std::string& s)
{
  static const char* digits = "0123456789abcdef";
  std::string res;
  for (unsigned char c : s) {
    res += digits[c >> 4];
    res += digits[c & 15];
  }
  return res;
}

/// Returns the bytes written by hex text (blanks ignored).
inline std::string fromHex(const std::string& hex)
{
  std::string clean;
  for (char c : hex)
    if (c != ' ')
      clean += c;
  std::string res;
  for (std::size_t i = 0; i + 1 < clean.size(); i += 2)
    res += static_cast<char>(std::stoi(clean.substr(i, 2), nullptr, 16));
  return res;
}

/// Runs f and returns the message of the exception of type E it throws ("" when none).
template <class E, class F>
std::string thrownMessage(F&& f)
{
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

/// Runs f and returns the message of the std::exception it throws ("" when none).
template <class F>
std::string errorText(F&& f)
{
  return thrownMessage<std::exception>(std::forward<F>(f));
}

} // namespace orvane::test
