// The Data Protection API of the current Windows account; built only there.
#ifdef _WIN32

#include <windows.h>
#include <dpapi.h>

#include <string>

#include "gateway/seats/credential_protector.h"

namespace vastolin::gateway {

namespace {

// Passed as the flags of both calls below, so DPAPI fails instead of showing a prompt that a
// process without a desktop could not answer.
constexpr DWORD dpapiUIForbidden = 1;

std::string systemErrorText(DWORD code) {
  char* buf = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its address into
  // buf, hence the cast of a pointer to a pointer; the buffer must go back through LocalFree.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
  // A code the system has no text for still gives a message, for example "error 5" for code 5.
  std::string text = n != 0 && buf != nullptr ? std::string(buf, n) : "error " + std::to_string(code);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

template <typename Call>
base::Result<std::string> dpapiCall(std::string_view in, const char* failure, Call call) {
  // DATA_BLOB has no const form, so the cast drops const from bytes that serve as input only; an
  // empty view becomes a null pointer with length 0.
  DATA_BLOB input{static_cast<DWORD>(in.size()),
                  in.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
  DATA_BLOB output{};
  if (!call(&input, &output)) return base::Fail(base::Error::New(std::string(failure) + systemErrorText(GetLastError())));
  // The API allocated the output, so the bytes are copied out before LocalFree releases them.
  std::string copy(reinterpret_cast<const char*>(output.pbData), output.cbData);
  LocalFree(output.pbData);
  return copy;
}

}  // namespace

base::Result<std::string> dpapiProtector::Protect(std::string_view plain) {
  return dpapiCall(plain, "CryptProtectData failed: ", [](DATA_BLOB* in, DATA_BLOB* out) {
    return CryptProtectData(in, nullptr, nullptr, nullptr, nullptr, dpapiUIForbidden, out) != FALSE;
  });
}

base::Result<std::string> dpapiProtector::Unprotect(std::string_view sealed) {
  return dpapiCall(sealed, "CryptUnprotectData failed: ", [](DATA_BLOB* in, DATA_BLOB* out) {
    return CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr, dpapiUIForbidden, out) != FALSE;
  });
}

std::shared_ptr<credentialProtector> platformProtector() { return std::make_shared<dpapiProtector>(); }

}  // namespace vastolin::gateway

#endif
