/* A command that outlives any patience, for the whole-run tests under Wine:
 * it marks its start with an empty file beside itself (<program>.started)
 * and sleeps for ten minutes. */
#include <windows.h>
int main(void) {
  WCHAR path[MAX_PATH + 16];
  DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
  lstrcpyW(path + n, L".started");
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  Sleep(600000);
  return 0;
}
