// SPDX-License-Identifier: Apache-2.0
// Starts fwSealcode through CreateProcessW with a name that holds an unpaired
// surrogate, as a Windows program may. The name must reach the file system as
// typed: the run seals that file or fails, and never seals the file whose name
// has U+FFFD in its place. Usage: surrogate_name FWSEALCODE.EXE
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

bool exists(const std::wstring& name) {
  return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool writeAbc(const std::wstring& name) {
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  WriteFile(file, "abc", 3, &written, nullptr);
  CloseHandle(file);
  return written == 3;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const std::wstring lone = std::wstring(L"fw") + wchar_t(0xD800) + L".bin";
  const std::wstring replaced = std::wstring(L"fw") + wchar_t(0xFFFD) + L".bin";
  if (!writeAbc(replaced)) return 2;
  // Some file systems (Wine's among them) cannot hold the name at all.
  const bool holdsLone = writeAbc(lone);

  std::wstring line = L"\"" + std::wstring(argv[1]) + L"\" -n " + lone;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return 2;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);

  const std::wstring sealedReplaced = replaced + L".sum32[26010000]";
  const std::wstring sealedLone = lone + L".sum32[26010000]";
  bool ok = !exists(sealedReplaced) && !exists(replaced + L".sum32");
  ok = ok && (holdsLone ? status == 0 && exists(sealedLone) : status == 2);
  for (const std::wstring& name : {replaced, lone, sealedLone}) DeleteFileW(name.c_str());
  std::printf("%s: status %lu, the name %s hold a lone surrogate\n", ok ? "ok" : "FAIL", status,
              holdsLone ? "can" : "cannot");
  return ok ? 0 : 1;
}
