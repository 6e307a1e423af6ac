/*
 * The installer's check of SETTINGS=path: a deferred custom action that
 * runs as the installer service (SYSTEM), as the copy of the file does, and
 * reads the first byte of the file. A path that names no file, or a file
 * that account may not read (a share without read access for the machine's
 * account), fails the installation with a line in the installer's log;
 * the installer then rolls back what it had done, so nothing is left
 * installed. Without the check the copy (MoveFile table) would skip a
 * missing file and the installation would succeed without settings.
 *
 * Built by packaging/make-msi.sh into the package's Binary table.
 */
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

/* The path comes as the action's CustomActionData, the only property a
   deferred action can read; packaging/installer-tables.sql sets it from
   SETTINGS. */
__declspec(dllexport) UINT __stdcall CheckSettingsFile(MSIHANDLE install) {
    static WCHAR path[32768];
    DWORD size = sizeof path / sizeof path[0];
    if (MsiGetPropertyW(install, L"CustomActionData", path, &size) != ERROR_SUCCESS) return ERROR_INSTALL_FAILURE;
    if (path[0] == L'\0') return ERROR_SUCCESS;

    DWORD error = ERROR_SUCCESS;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
    } else {
        char first;
        DWORD read = 0;
        if (GetFileType(file) != FILE_TYPE_DISK) error = ERROR_BAD_FILE_TYPE;
        else if (!ReadFile(file, &first, 1, &read, NULL)) error = GetLastError();
        else if (read == 0) error = ERROR_HANDLE_EOF; /* an empty file holds no settings */
        CloseHandle(file);
    }
    if (error == ERROR_SUCCESS) return ERROR_SUCCESS;

    WCHAR reason[512] = L"";
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0, reason,
                   sizeof reason / sizeof reason[0], NULL);
    for (size_t n = lstrlenW(reason); n > 0 && (reason[n - 1] == L'\r' || reason[n - 1] == L'\n' || reason[n - 1] == L' ');)
        reason[--n] = L'\0';
    MSIHANDLE record = MsiCreateRecord(3);
    MsiRecordSetStringW(record, 0,
                        L"kelvo_certificates: the settings file named by SETTINGS, [1], cannot be read: [2] "
                        L"(error [3]). Nothing is installed.");
    MsiRecordSetStringW(record, 1, path);
    MsiRecordSetStringW(record, 2, reason);
    MsiRecordSetInteger(record, 3, (int)error);
    MsiProcessMessage(install, (INSTALLMESSAGE)(INSTALLMESSAGE_ERROR | MB_OK), record);
    MsiCloseHandle(record);
    return ERROR_INSTALL_FAILURE;
}
