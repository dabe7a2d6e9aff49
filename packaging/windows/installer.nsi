; Per-user installer of Tovane Browser: no elevation, one fixed folder
; %LOCALAPPDATA%\Programs\Bexlor (the update helper only accepts a program there), a Start-menu
; shortcut and an uninstaller. The update helper runs it with
;   /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /SP-
; and treats exit code 0 as success; anything else leaves the previous version in place. An
; older version than the installed one is refused unless /ALLOWDOWNGRADE is given.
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
!include TextFunc.nsh
!include WordFunc.nsh

!ifndef VERSION | PAYLOAD | OUTFILE
  !error "VERSION, PAYLOAD and OUTFILE must be defined"
!endif

!define PRODUCT "Tovane Browser"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Bexlor"
; The program's shortcut shares the folder with the profiles' shortcuts, which the program writes.
!define START_MENU_FOLDER "$SMPROGRAMS\${PRODUCT}"
!define SHORTCUT "${START_MENU_FOLDER}\${PRODUCT}.lnk"
!define PROGRAM_MUTEX "BexlorBrowser.Official"
; Exit codes besides NSIS's own (1 cancelled, 2 aborted).
!define EXIT_PROGRAM_RUNNING 3
!define EXIT_FILES_FAILED 4
!define EXIT_DOWNGRADE 5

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
!define MUI_WELCOMEPAGE_TITLE "Установка ${PRODUCT} ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "Программа установит ${PRODUCT} ${VERSION} для текущего пользователя Windows.$\r$\n$\r$\nЕсли ${PRODUCT} запущен, закройте его перед установкой.$\r$\n$\r$\nНажмите «Далее», чтобы продолжить."
!insertmacro MUI_PAGE_WELCOME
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

; An installed version newer than this one stays unless /ALLOWDOWNGRADE asks otherwise.
!macro REFUSE_DOWNGRADE
  ClearErrors
  FileOpen $0 "$INSTDIR\VERSION.txt" r
  ${IfNot} ${Errors}
    FileRead $0 $1
    FileClose $0
    ${TrimNewLines} $1 $1
    ${VersionCompare} "${VERSION}" "$1" $2
    ClearErrors
    ${GetOptions} $R0 "/ALLOWDOWNGRADE" $R1
    ${If} $2 == 2
    ${AndIf} ${Errors}
      MessageBox MB_OK|MB_ICONSTOP "Уже установлена более новая версия ${PRODUCT}: $1. Версия ${VERSION} не установлена." /SD IDOK
      SetErrorLevel ${EXIT_DOWNGRADE}
      Quit
    ${EndIf}
  ${EndIf}
!macroend

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  !insertmacro FIXED_INSTALL_DIR
  !insertmacro REFUSE_DOWNGRADE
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
  ; Where earlier versions put the program's shortcut.
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  CreateDirectory "${START_MENU_FOLDER}"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\Bexlor.exe" "" "$INSTDIR\Bexlor.exe" 0
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Tovane"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Bexlor.exe"
  ; With _?= the uninstaller runs where it is instead of from a copy in the temp folder, so whoever
  ; starts it (the Apps list, a script) waits for it and gets its exit code.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe" _?=$INSTDIR'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  !insertmacro FIXED_INSTALL_DIR
  ; A copy started by the uninstaller below: once that process has ended, its file and the folder go.
  ${un.GetParameters} $R0
  ClearErrors
  ${un.GetOptions} $R0 "/FINISH=" $R1
  ${IfNot} ${Errors}
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i $R1) p .r1'
    ${If} $1 != 0
      System::Call 'kernel32::WaitForSingleObject(p r1, i 60000)'
      System::Call 'kernel32::CloseHandle(p r1)'
    ${EndIf}
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    Quit
  ${EndIf}
  !insertmacro WAIT_FOR_PROGRAM
FunctionEnd

; The data root (%LOCALAPPDATA%\Bexlor: accounts, profiles, logs, downloaded updates) is the
; user's and stays. The Start-menu folder goes with every profile's shortcut in it, and so do the
; profiles' desktop shortcuts, under this version's names and the earlier ones.
Section "Uninstall"
  SetShellVarContext current
  RMDir /r "${START_MENU_FOLDER}"
  RMDir /r "$SMPROGRAMS\Bexlor Browser"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\Tovane - * [*].lnk"
  Delete "$DESKTOP\Bexlor - * [*].lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  SetOutPath "$TEMP"
  ; Run in place (_?=), this uninstaller's own file is in use. It moves aside into the temp folder
  ; (Windows lets a running program's file move); where that is refused (Wine), a copy of it in
  ; the temp folder removes the file and the folder once this process has ended.
  ${If} $EXEDIR == $INSTDIR
    GetTempFileName $0
    Delete $0
    ClearErrors
    Rename "$EXEPATH" $0
    ${If} ${Errors}
      StrCpy $0 "$0.exe"
      CopyFiles /SILENT "$EXEPATH" $0
      System::Call 'kernel32::GetCurrentProcessId() i .r1'
      Exec '"$0" /S /FINISH=$1 _?=$INSTDIR'
    ${EndIf}
  ${EndIf}
  RMDir /r "$INSTDIR"
SectionEnd
