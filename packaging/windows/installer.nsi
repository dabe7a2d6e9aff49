; Per-user installer of Tovane Browser: no elevation, one fixed folder
; %LOCALAPPDATA%\Programs\Bexlor (the update helper only accepts a program there), a Start-menu
; shortcut and an uninstaller. The update helper runs it with
;   /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /SP-
; and treats exit code 0 as success; anything else leaves the previous version in place.
;
; makensis /DVERSION=1.2.3 /DPAYLOAD=<folder with Bexlor.exe> /DOUTFILE=<TovaneSetup-1.2.3.exe>
;          [/DICON=<bexlor.ico>] installer.nsi

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma
AllowSkipFiles off

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!ifndef VERSION | PAYLOAD | OUTFILE
  !error "VERSION, PAYLOAD and OUTFILE must be defined"
!endif

!define PRODUCT "Tovane Browser"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Bexlor"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define PROGRAM_MUTEX "BexlorBrowser.Official"
; Exit codes besides NSIS's own (1 cancelled, 2 aborted).
!define EXIT_PROGRAM_RUNNING 3
!define EXIT_FILES_FAILED 4

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Bexlor"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "Tovane"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Tovane"

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_FINISHPAGE_RUN "$INSTDIR\Bexlor.exe"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

; The same folder as the update helper derives from the environment; a /D= on the command line is
; ignored, so the uninstaller never removes anything but this folder.
!macro FIXED_INSTALL_DIR
  ReadEnvStr $0 LOCALAPPDATA
  ${If} $0 == ""
    StrCpy $0 $LOCALAPPDATA
  ${EndIf}
  StrCpy $INSTDIR "$0\Programs\Bexlor"
!macroend

; A running program holds its files; wait for it to end (the update helper starts the installer
; only after the program exited, so a silent run waits a little and then gives up).
!macro WAIT_FOR_PROGRAM
  StrCpy $2 0
  ${Do}
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${PROGRAM_MUTEX}") p .r1'
    ${If} $1 == 0
      ${Break}
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
    ${If} ${Silent}
      IntOp $2 $2 + 1
      ${If} $2 > 20
        SetErrorLevel ${EXIT_PROGRAM_RUNNING}
        Quit
      ${EndIf}
      Sleep 500
    ${Else}
      ${IfNot} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} запущен. Закройте программу и нажмите «Повтор»." /SD IDCANCEL IDRETRY`
        SetErrorLevel ${EXIT_PROGRAM_RUNNING}
        Quit
      ${EndIf}
    ${EndIf}
  ${Loop}
!macroend

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  !insertmacro FIXED_INSTALL_DIR
  !insertmacro WAIT_FOR_PROGRAM
FunctionEnd

Section "Install"
  ; An upgrade replaces the whole folder, so files an older version had do not linger. The old
  ; folder is moved aside first and comes back if the new files cannot be written.
  SetOutPath "$TEMP"
  RMDir /r "$INSTDIR.previous"
  ${If} ${FileExists} "$INSTDIR\*.*"
    ClearErrors
    Rename "$INSTDIR" "$INSTDIR.previous"
    ${If} ${Errors}
      SetErrorLevel ${EXIT_PROGRAM_RUNNING}
      Abort "$INSTDIR is in use"
    ${EndIf}
  ${EndIf}

  ClearErrors
  SetOutPath "$INSTDIR"
  File /r "${PAYLOAD}\*.*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  ${If} ${Errors}
    SetOutPath "$TEMP"
    RMDir /r "$INSTDIR"
    Rename "$INSTDIR.previous" "$INSTDIR"
    SetErrorLevel ${EXIT_FILES_FAILED}
    Abort "The program files could not be written"
  ${EndIf}
  RMDir /r "$INSTDIR.previous"

  SetShellVarContext current
  CreateShortcut "${SHORTCUT}" "$INSTDIR\Bexlor.exe" "" "$INSTDIR\Bexlor.exe" 0
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Tovane"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Bexlor.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  !insertmacro FIXED_INSTALL_DIR
  !insertmacro WAIT_FOR_PROGRAM
FunctionEnd

; The data root (%LOCALAPPDATA%\Bexlor: accounts, profiles, logs, downloaded updates) is the
; user's and stays.
Section "Uninstall"
  SetShellVarContext current
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  SetOutPath "$TEMP"
  RMDir /r "$INSTDIR"
SectionEnd
