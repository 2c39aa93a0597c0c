; The Windows installer: tessaly.exe, a Start-menu entry with its icon and an uninstaller registered in
; Apps & features, for the current user (no administrator needed) or for all users. Built by
; installer/CMakeLists.txt: makensis -DPROGRAM=... -DICON=... -DSIDE_ART=... -DVERSION=... -DOUTFILE=... tessaly.nsi
; Silent use: tessaly-setup.exe /S [/CurrentUser | /AllUsers] [/D=folder]; uninstall.exe /S.
; While the installed program runs, its file cannot be replaced: with pages the user is asked to close
; it; a silent run fails with exit code 2 and changes nothing.
Unicode true
; A 64-bit installer for a 64-bit program: it runs where the program runs, without the 32-bit layer
; (which 64-bit-only Windows setups, such as Wine without its 32-bit part, lack).
Target amd64-unicode
SetCompressor /SOLID lzma

!define NAME "Tessaly"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessaly"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_DEFAULT_CURRENTUSER
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR "${NAME}"
; A second run or the uninstaller finds the mode and folder of the first.
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "InstallMode"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
; Each choice of mode puts its default folder into $INSTDIR; a folder given with /D= stays.
!define MULTIUSER_INSTALLMODE_FUNCTION KeepCommandLineFolder
!include LogicLib.nsh
!include MultiUser.nsh
!include MUI2.nsh
!include x64.nsh

Name "${NAME}"
OutFile "${OUTFILE}"
BrandingText "${NAME} ${VERSION}"
VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=2052 "ProductName" "${NAME}"
VIAddVersionKey /LANG=2052 "FileDescription" "${NAME} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "CompanyName" "${NAME}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "${NAME}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
; The program's own art on the welcome and finish pages (assets/make_art.sh draws it).
!define MUI_WELCOMEFINISHPAGE_BITMAP "${SIDE_ART}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${SIDE_ART}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\tessaly.exe"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_UNPAGE_FINISH
!insertmacro MUI_LANGUAGE "SimpChinese"

; The folder of /D=, which NSIS puts into $INSTDIR before .onInit ("" without it).
Var CommandLineFolder

Function KeepCommandLineFolder
  ${If} $CommandLineFolder != ""
    StrCpy $INSTDIR $CommandLineFolder
  ${EndIf}
FunctionEnd

; Waits until the installed program is closed: its file opens for writing only then. With pages the
; user closes it and retries, or cancels; silent, the run ends with exit code 2.
!macro ENSURE_PROGRAM_CLOSED
  ${If} ${FileExists} "$INSTDIR\tessaly.exe"
    program_check:
    ClearErrors
    FileOpen $0 "$INSTDIR\tessaly.exe" a
    ${If} ${Errors}
      ${If} ${Silent}
        SetErrorLevel 2
        Quit
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "${NAME} 正在运行。请先关闭 ${NAME}，再点“重试”；点“取消”则不作任何更改。" IDRETRY program_check
      SetErrorLevel 2
      Quit
    ${EndIf}
    FileClose $0
  ${EndIf}
!macroend

Function .onInit
  StrCpy $CommandLineFolder $INSTDIR
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${NAME} 需要 64 位 Windows。" /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  !insertmacro MULTIUSER_INIT
FunctionEnd

Function un.onInit
  SetRegView 64
  !insertmacro MULTIUSER_UNINIT
FunctionEnd

Section "${NAME}"
  !insertmacro ENSURE_PROGRAM_CLOSED
  SetOutPath "$INSTDIR"
  File "/oname=tessaly.exe" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\tessaly.exe" "" "$INSTDIR\tessaly.exe" 0

  ; Apps & features: HKLM for all users, HKCU for the current one (SHCTX follows the mode).
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tessaly.exe,0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${NAME}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallMode" "$MultiUser.InstallMode"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S /$MultiUser.InstallMode'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
SectionEnd

Section "Uninstall"
  !insertmacro ENSURE_PROGRAM_CLOSED
  Delete "$SMPROGRAMS\${NAME}.lnk"
  Delete "$INSTDIR\tessaly.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
