; The Windows installer of Marlin Bundler, made by scripts/windows-build.sh with NSIS:
;
;   makensis -DVERSION=X.Y.Z -DSTAGE=FOLDER -DFILES=LIST.nsh -DICON=PROGRAM.ico
;            -DOUTFILE=marlin-bundler-X.Y.Z-windows-x64-setup.exe installer.nsi
;
; STAGE is the folder of the portable ZIP's files (the two programs, README.txt, LICENSES\);
; LIST.nsh names each of them as a line `!insertmacro FILE "relative\path"`, so that the
; installer installs and the uninstaller removes exactly those files.
;
; For the current user by default, without administrator rights, into
; %LOCALAPPDATA%\Programs\Marlin Bundler, with the Start-menu entry and the Add/Remove Programs
; entry under HKCU. For all users with /AllUsers (or the choice on the first page), into
; Program Files, under HKLM: that needs administrator rights, for which the installer starts
; itself again through Windows' elevation prompt (UAC). /CurrentUser chooses the default
; explicitly; /D=FOLDER (last on the command line, without quotes) another folder.
;
; Installing where an install of the same kind is already there upgrades it: the earlier
; version's uninstaller removes what that version installed (the browser profile is kept), then
; the new files go where the earlier ones were, or into the /D folder when one is given.
;
; The uninstaller removes the files, the shortcut and the registry key it installed, the install
; folder when nothing else is left in it, and the program's browser profile
; (%LOCALAPPDATA%\marlin-bundler\browser, a cache of the program's own, of the user who runs the
; uninstaller); the user's settings (%APPDATA%\marlin-bundler) stay.

!ifndef VERSION | STAGE | FILES | ICON | OUTFILE
  !error "installer.nsi: define VERSION, STAGE, FILES, ICON and OUTFILE (see the first lines)"
!endif

Unicode true
Target amd64-unicode
ManifestDPIAware true
; Windows' elevation prompt only when all users are asked for (see RelaunchElevated).
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh

!define APP_NAME "Marlin Bundler"
!define PUBLISHER "Marlin Bundler developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\MarlinBundler"
!define WINDOW_EXE "marlin-bundler-window.exe"
!define SHORTCUT "${APP_NAME}.lnk"
; Windows' code for "the requested operation requires elevation".
!define ERROR_ELEVATION_REQUIRED 740

Name "${APP_NAME}"
OutFile "${OUTFILE}"
BrandingText "${APP_NAME} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${APP_NAME} ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright 2026 ${PUBLISHER}"

; "CurrentUser" or "AllUsers".
Var Mode
; 1 when /AllUsers or /CurrentUser was given: the choice page is not shown.
Var ModeGiven
; 1 when /D gave the folder.
Var DirGiven
; 1 in the copy started through the elevation prompt.
Var Elevated
; The folder of the install of the same kind that is there already, or "".
Var Existing
; The Windows account type: "Admin" when this process has administrator rights.
Var AccountType
; 1 in the uninstaller started by an upgrade: the browser profile is kept.
Var KeepBrowser

Var ModePage.Me
Var ModePage.Everyone

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

Page custom ModePageShow ModePageLeave
!define MUI_PAGE_CUSTOMFUNCTION_PRE DirectoryPagePre
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${WINDOW_EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP_NAME}"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShow
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; What is the same in the installer and the uninstaller, as a macro for each ("" or "un.").
!macro COMMON PREFIX
  ; Reads /AllUsers, /CurrentUser and /Elevated from the command line.
  Function ${PREFIX}ReadOptions
    ${GetParameters} $R0
    StrCpy $Mode CurrentUser
    StrCpy $ModeGiven 0
    StrCpy $Elevated 0
    ClearErrors
    ${GetOptions} $R0 "/AllUsers" $R1
    ${IfNot} ${Errors}
      StrCpy $Mode AllUsers
      StrCpy $ModeGiven 1
    ${EndIf}
    ClearErrors
    ${GetOptions} $R0 "/CurrentUser" $R1
    ${IfNot} ${Errors}
      StrCpy $Mode CurrentUser
      StrCpy $ModeGiven 1
    ${EndIf}
    ClearErrors
    ${GetOptions} $R0 "/Elevated" $R1
    ${IfNot} ${Errors}
      StrCpy $Elevated 1
    ${EndIf}
    UserInfo::GetAccountType
    Pop $AccountType
  FunctionEnd

  ; The shell folders and the registry root (SHCTX) of $Mode: the user's own (HKCU) or every
  ; user's (HKLM).
  Function ${PREFIX}ApplyMode
    ${If} $Mode == AllUsers
      SetShellVarContext all
    ${Else}
      SetShellVarContext current
    ${EndIf}
  FunctionEnd

  ; Without administrator rights, an install or uninstall for all users starts this program again
  ; through Windows' elevation prompt, for all users and with the same options (/D= and _?= stay
  ; last, where they must be), and waits for it; this copy then ends with 0 when that one did its
  ; work. The user may say no, or may have no administrator account: then nothing is done and the
  ; exit code says why.
  Function ${PREFIX}RelaunchElevated
    ${If} $AccountType == "Admin"
      Return
    ${EndIf}
    ${If} $Elevated == 1
      ; Started through the prompt and still without the rights: no second prompt.
      MessageBox MB_OK|MB_ICONSTOP "Installing or removing ${APP_NAME} for all users needs administrator rights." /SD IDOK
      SetErrorLevel ${ERROR_ELEVATION_REQUIRED}
      Quit
    ${EndIf}
    ${GetParameters} $R0
    HideWindow
    ClearErrors
    ExecShellWait "runas" "$EXEPATH" "/Elevated /AllUsers $R0"
    ${If} ${Errors}
      MessageBox MB_OK|MB_ICONSTOP "Administrator rights were not given: nothing was changed." /SD IDOK
      SetErrorLevel ${ERROR_ELEVATION_REQUIRED}
      Quit
    ${EndIf}
    Call ${PREFIX}ElevatedResult
    Quit
  FunctionEnd
!macroend

!insertmacro COMMON ""
!insertmacro COMMON "un."

; The elevated installer's outcome, which ExecShellWait does not pass on: the all-users entry
; of this version is there.
Function ElevatedResult
  ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R0 == "${VERSION}"
  ${AndIf} ${FileExists} "$R1\${WINDOW_EXE}"
    SetErrorLevel 0
  ${Else}
    SetErrorLevel 2
  ${EndIf}
FunctionEnd

; The elevated uninstaller's: the all-users entry is gone.
Function un.ElevatedResult
  ClearErrors
  ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "UninstallString"
  ${If} ${Errors}
    SetErrorLevel 0
  ${Else}
    SetErrorLevel 2
  ${EndIf}
FunctionEnd

; The install folder: the /D folder, else the folder of the install of this kind that is there
; already (an upgrade in place), else the default of the kind.
Function ChooseFolder
  Call ApplyMode
  ReadRegStr $Existing SHCTX "${UNINSTALL_KEY}" "InstallLocation"
  ${IfNot} ${FileExists} "$Existing\uninstall.exe"
    StrCpy $Existing ""
  ${EndIf}
  ${If} $DirGiven == 1
    Return
  ${EndIf}
  ${If} $Existing != ""
    StrCpy $INSTDIR $Existing
  ${ElseIf} $Mode == AllUsers
    StrCpy $INSTDIR "$PROGRAMFILES64\${APP_NAME}"
  ${Else}
    StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${APP_NAME}"
  ${EndIf}
FunctionEnd

Function .onInit
  ; /D sets $INSTDIR before this function runs; there is no InstallDir to set it otherwise.
  StrCpy $DirGiven 0
  ${If} $INSTDIR != ""
    StrCpy $DirGiven 1
  ${EndIf}
  Call ReadOptions
  ; Interactively, with no kind given, the choice page starts at the kind already installed.
  ${IfNot} ${Silent}
  ${AndIf} $ModeGiven == 0
    ClearErrors
    ReadRegStr $R0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} ${Errors}
      ClearErrors
      ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
      ${IfNot} ${Errors}
        StrCpy $Mode AllUsers
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $Mode == AllUsers
  ${AndIf} $ModeGiven == 1
    Call RelaunchElevated
  ${EndIf}
  Call ChooseFolder
FunctionEnd

Function ModePageShow
  ${If} $ModeGiven == 1
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Choose who may use ${APP_NAME}" "Install it for yourself or for everyone who uses this computer."
  nsDialogs::Create 1018
  Pop $R0
  ${NSD_CreateLabel} 0 0 100% 24u "Install ${APP_NAME} ${VERSION} for:"
  Pop $R0
  ${NSD_CreateRadioButton} 10u 30u -10u 12u "&Only me (no administrator rights needed)"
  Pop $ModePage.Me
  ${NSD_CreateRadioButton} 10u 50u -10u 12u "&Everyone who uses this computer (asks for administrator rights)"
  Pop $ModePage.Everyone
  ${If} $Mode == AllUsers
    ${NSD_Check} $ModePage.Everyone
  ${Else}
    ${NSD_Check} $ModePage.Me
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function ModePageLeave
  ${NSD_GetState} $ModePage.Everyone $R0
  ${If} $R0 == ${BST_CHECKED}
    StrCpy $Mode AllUsers
    ; Without the rights, the elevated copy takes over from here, and this one ends.
    StrCpy $ModeGiven 1
    Call RelaunchElevated
  ${Else}
    StrCpy $Mode CurrentUser
  ${EndIf}
  Call ChooseFolder
FunctionEnd

; An upgrade goes where the earlier version is: no folder to choose.
Function DirectoryPagePre
  ${If} $Existing != ""
  ${AndIf} $DirGiven == 0
    Abort
  ${EndIf}
FunctionEnd

; The program started from an elevated installer would run with administrator rights: the
; all-users installer does not offer to start it.
Function FinishPageShow
  ${If} $Mode == AllUsers
    ${NSD_Uncheck} $mui.FinishPage.Run
    ShowWindow $mui.FinishPage.Run ${SW_HIDE}
  ${EndIf}
FunctionEnd

!macro FILE PATH
  File "/oname=${PATH}" "${STAGE}\${PATH}"
!macroend

; Files of a running program cannot be replaced: asks to close it (or, silently, gives up before
; anything is changed).
Function CheckNotRunning
  ${ForEach} $R1 0 1 + 1
    ${If} $R1 == 0
      StrCpy $R2 "$Existing\${WINDOW_EXE}"
    ${Else}
      StrCpy $R2 "$Existing\marlin-bundler.exe"
    ${EndIf}
    ${DoWhile} ${FileExists} $R2
      ClearErrors
      FileOpen $R3 $R2 a
      ${IfNot} ${Errors}
        FileClose $R3
        ${Break}
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${APP_NAME} is running. Close it, then choose Retry." /SD IDCANCEL IDRETRY retry
      SetErrorLevel 3
      Quit
      retry:
    ${Loop}
  ${Next}
FunctionEnd

Section "Install"
  Call ApplyMode
  ${If} $Existing != ""
    Call CheckNotRunning
  ${EndIf}
  ; The earlier version (of this kind) removes what it installed, so that nothing it had and this
  ; version has not stays behind; its uninstaller runs in place (_?=) and waits.
  ${If} $Existing != ""
    DetailPrint "Removing ${APP_NAME} from $Existing"
    ClearErrors
    ExecWait '"$Existing\uninstall.exe" /S /Upgrade _?=$Existing'
    Delete "$Existing\uninstall.exe"
    RMDir "$Existing"
  ${EndIf}

  SetOutPath "$INSTDIR"
  CreateDirectory "$INSTDIR\LICENSES"
  !include "${FILES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\${WINDOW_EXE}" "" \
                 "$INSTDIR\${WINDOW_EXE}" 0 SW_SHOWNORMAL "" "${APP_NAME}: pack karaoke song libraries into ZIP parts"

  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${WINDOW_EXE},0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $R0 $R1 $R2
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $R0
SectionEnd

; The uninstaller's kind is that of the entry whose folder it is in.
Function un.onInit
  Call un.ReadOptions
  StrCpy $KeepBrowser 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/Upgrade" $R1
  ${IfNot} ${Errors}
    StrCpy $KeepBrowser 1
  ${EndIf}
  ${If} $ModeGiven == 0
    ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ReadRegStr $R2 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $R1 == $INSTDIR
    ${AndIf} $R2 != $INSTDIR
      StrCpy $Mode AllUsers
    ${EndIf}
  ${EndIf}
  ${If} $Mode == AllUsers
    Call un.RelaunchElevated
  ${EndIf}
  Call un.ApplyMode
FunctionEnd

!macroundef FILE
!macro FILE PATH
  Delete "$INSTDIR\${PATH}"
!macroend

Section "Uninstall"
  !include "${FILES}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR\LICENSES"
  ; Only when empty: files the user put there stay, with their folder.
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${SHORTCUT}"
  ; Only the entry of this install: another install's (the other kind, another folder) stays.
  ReadRegStr $R0 SHCTX "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R0 == $INSTDIR
  ${OrIf} $R0 == ""
    DeleteRegKey SHCTX "${UNINSTALL_KEY}"
  ${EndIf}

  ; The browser profile of the program's window: a cache, remade when the window next opens.
  ; The settings folder (%APPDATA%\marlin-bundler) is the user's and stays.
  ${If} $KeepBrowser == 0
    SetShellVarContext current
    ${If} $LOCALAPPDATA != ""
      RMDir /r "$LOCALAPPDATA\marlin-bundler\browser"
      RMDir "$LOCALAPPDATA\marlin-bundler"
    ${EndIf}
    Call un.ApplyMode
  ${EndIf}
SectionEnd
