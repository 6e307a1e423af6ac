# What the package needs beyond what wixl 0.101 writes from kelvo_certificates.wxs,
# as Windows Installer SQL, one statement a line (scripts/package-windows.sh runs
# each through msibuild -q; lines starting with # are comments).

# The install folder on the system PATH: appended at install, that part
# removed again when the program is removed.
CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)
INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('SystemPath', '=-*Path', '[~];[INSTALLDIR]', 'Program')
INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)
INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)

# SETTINGS=path copies that settings file beside the program as
# kelvo_certificates.conf; without the property nothing is copied. A blank
# SourceName makes SourceFolder's property the whole path of the file.
# Secure: a managed (elevated) install passes the property on to the service.
INSERT INTO `Component` (`Component`, `ComponentId`, `Directory_`, `Attributes`, `Condition`) VALUES ('Settings', '{7F4C5B6A-ADBE-4ECF-93A4-B5C6D7E8F90A}', 'INSTALLDIR', 256, 'SETTINGS')
INSERT INTO `FeatureComponents` (`Feature_`, `Component_`) VALUES ('Complete', 'Settings')
CREATE TABLE `MoveFile` (`FileKey` CHAR(72) NOT NULL, `Component_` CHAR(72) NOT NULL, `SourceName` CHAR(255) LOCALIZABLE, `DestName` CHAR(255) LOCALIZABLE, `SourceFolder` CHAR(72), `DestFolder` CHAR(72) NOT NULL, `Options` INT NOT NULL PRIMARY KEY `FileKey`)
INSERT INTO `MoveFile` (`FileKey`, `Component_`, `DestName`, `SourceFolder`, `DestFolder`, `Options`) VALUES ('SettingsCopy', 'Settings', 'kelvo_certificates.conf', 'SETTINGS', 'INSTALLDIR', 0)
INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('MoveFiles', 3800)
UPDATE `Property` SET `Value` = 'SETTINGS;WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED' WHERE `Property` = 'SecureCustomProperties'

# A SETTINGS that names a file the installer service cannot read fails the
# installation (rolled back, with a line in the log) instead of installing
# without settings: the copy above skips a file it does not find. The check
# (packaging/settings_check.c) runs deferred, as the service (3072:
# in-script, no impersonation; +1 a DLL in the Binary table), and gets the
# path as its CustomActionData (51: sets a property).
INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('SetCheckSettingsFile', 51, 'CheckSettingsFile', '[SETTINGS]')
INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('CheckSettingsFile', 3073, 'SettingsCheck', 'CheckSettingsFile')
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('SetCheckSettingsFile', 'SETTINGS', 3740)
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('CheckSettingsFile', 'SETTINGS', 3750)

# The older one is removed after the newer one is in place, so that the
# files both install stay (same components) and the settings file with them:
# an upgrade without SETTINGS keeps it, one with SETTINGS replaces it.
UPDATE `InstallExecuteSequence` SET `Sequence` = 6601 WHERE `Action` = 'RemoveExistingProducts'
# Installing over the older build's files, every file is replaced whatever
# its version information says ("a": the default "o" keeps a file of an equal
# version, such as a rebuilt DLL whose version did not change). Forcing is
# safe here: every file is the package's own, in its own folder, under
# components no other product installs.
INSERT INTO `Property` (`Property`, `Value`) VALUES ('REINSTALLMODE', 'amus')

# The folder KELVO too is the package's own: created with the program, removed
# with it once empty.
INSERT INTO `CreateFolder` (`Directory_`, `Component_`) VALUES ('KELVODIR', 'Program')

# Removal leaves nothing behind, the settings file (copied, or put there by
# hand) included.
INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode`) VALUES ('RemoveSettings', 'Program', 'kelvo_certificates.conf', 'INSTALLDIR', 2)

# With SETTINGS, the companion writes the CA's certificate beside the program
# (kelvo_certificates_ca.crt, PEM; kelvo_certificates_ca.cer, DER) for
# clients to trust: a deferred action as SYSTEM once the files and the
# settings copy are in place (type 3154: an .exe of the File table, deferred,
# not impersonated, its exit code ignored, so that a settings file whose
# certificate cannot be read leaves the install as it was without the
# certificate). Removal deletes both files. (wixl writes the CustomAction
# table for its upgrade actions.)
INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('WriteCaCertificate', 3154, 'Tool', 'ca-cert -settings "[INSTALLDIR]kelvo_certificates.conf" -pem "[INSTALLDIR]kelvo_certificates_ca.crt" -der "[INSTALLDIR]kelvo_certificates_ca.cer"')
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('WriteCaCertificate', 'SETTINGS AND NOT REMOVE~="ALL"', 6590)
INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode`) VALUES ('RemoveCaPem', 'Program', 'kelvo_certificates_ca.crt', 'INSTALLDIR', 2)
INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode`) VALUES ('RemoveCaDer', 'Program', 'kelvo_certificates_ca.cer', 'INSTALLDIR', 2)

# Access lists (Windows Installer 5). The settings file may hold the CA's
# private key: only Administrators (BA) and SYSTEM (SY) may read it. The
# copy inherits the install folder's inheritable entries, which grant those
# two alone; Users (BU) may list the folder and read and run the files the
# package installs, each of which carries its own list. The licence folder
# is readable by all.
CREATE TABLE `MsiLockPermissionsEx` (`MsiLockPermissionsEx` CHAR(72) NOT NULL, `LockObject` CHAR(72) NOT NULL, `Table` CHAR(32) NOT NULL, `SDDLText` CHAR(0) NOT NULL, `Condition` CHAR(255) PRIMARY KEY `MsiLockPermissionsEx`)
INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, `Table`, `SDDLText`) VALUES ('InstallFolder', 'INSTALLDIR', 'CreateFolder', 'D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)')
INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, `Table`, `SDDLText`) VALUES ('LicenceFolder', 'LICENSESDIR', 'CreateFolder', 'D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)')
INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, `Table`, `SDDLText`) VALUES ('ProgramFile', 'Program', 'File', 'D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)')
INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, `Table`, `SDDLText`) VALUES ('ToolFile', 'Tool', 'File', 'D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)')
INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, `Table`, `SDDLText`) VALUES ('Idn2DllFile', 'Idn2Dll', 'File', 'D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)')
INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, `Table`, `SDDLText`) VALUES ('UnistringDllFile', 'UnistringDll', 'File', 'D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)')
INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, `Table`, `SDDLText`) VALUES ('ReadmeFile', 'Readme', 'File', 'D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)')
INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, `Table`, `SDDLText`) VALUES ('SettingsExampleFile', 'SettingsExample', 'File', 'D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)')
