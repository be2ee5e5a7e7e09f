// Detached programs on Windows: CreateProcessW with no shell, the standard
// streams on NUL, only those three handles inherited, and the handles to the
// new process closed at once (Windows keeps no zombie to reap).
#include "base/process.h"

#include <windows.h>

#include "base/child.h"
#include "base/command_line_win32.h"
#include "base/text.h"
#include "base/wide_win32.h"

namespace base {

Status StartDetached(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& withoutEnv) {
  const std::string path = LookPath(program);
  if (path.empty()) return errorf("exec: {}: executable file not found in $PATH", quote(program));
  if (IsBatchFile(path)) return BatchFileRefusal(program, path);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring line = CommandLine(argv);
  std::wstring env = EnvironmentBlock(Environ(withoutEnv));

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) return errorf("open NUL: error {}", ::GetLastError());
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attrStore(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStore.data());
  HANDLE inherited[] = {null};
  Status result;
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
    result = errorf("fork/exec {}: error {}", path, ::GetLastError());
  } else {
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = null;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(Widen(path).c_str(), line.data(), nullptr, nullptr, TRUE,
                         CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS,
                         env.data(), nullptr, &si.StartupInfo, &pi)) {
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
    } else {
      result = errorf("fork/exec {}: error {}", path, ::GetLastError());
    }
    ::DeleteProcThreadAttributeList(attrs);
  }
  ::CloseHandle(null);
  return result;
}

}  // namespace base
