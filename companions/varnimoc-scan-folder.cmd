@echo off
rem varnimoc-scan-folder.cmd: scans every grid under a folder with "varnimoc
rem FILE full", one after another, and prints one CSV line a file. Run it
rem with --help for its usage, its columns and its exit statuses; the text is
rem at :help below.
rem
rem cmd reads no bytes of a file, so ncols and nrows come from the tool's
rem report, which prints six digits: only a whole number from 2 to 999999 is
rem surely a count of 1 or more ("1" may be 0.9999999, which counts as no
rem cell; a million or more prints as 1e+006). For the same reason the six
rem stored statistics, which need the header's bits, are left empty.
setlocal DisableDelayedExpansion
if "%~1"=="-h" goto help
if "%~1"=="--help" goto help
if "%~1"=="/?" goto help
if "%~1"=="" goto usage
if not "%~3"=="" goto usage
if not exist "%~1\*" goto usage
for %%x in (varnimoc.exe) do if "%%~$PATH:x"=="" goto nopath
set "pattern=%~2"
if not defined pattern set "pattern=*"
set "out=%TEMP%\varnimoc-scan-folder_%RANDOM%.txt"
set failed=0
for /r "%~1" %%f in (%pattern%) do (
  set "f=%%~ff"
  set "z=%%~zf"
  set "attributes=%%~af"
  set unread=
  call :one
  if defined unread echo "%%~ff","failed: cmd could not read the name",,,,,,,,,,,,
)
del "%out%" 2>nul
exit /b %failed%
:usage
>&2 echo usage: varnimoc-scan-folder.cmd FOLDER [PATTERN], FOLDER a folder
exit /b 2
:nopath
>&2 echo varnimoc is not on PATH
exit /b 2
:help
echo usage: varnimoc-scan-folder.cmd FOLDER [PATTERN]
echo.
echo Scans every file under FOLDER whose name matches PATTERN (* by default)
echo with "varnimoc FILE full", one after another, and prints one CSV line a
echo file. A file that is not a grid is skipped and never written. Files with
echo the hidden or system attribute are left out. Names are full paths.
echo.
echo The CSV has no header line and 14 columns:
echo   name,status,nvalid,minimum,maximum,sum,average,stddev,
echo   stored_nvalid,stored_minimum,stored_maximum,stored_sum,stored_average,
echo   stored_stddev
echo name is in double quotes, a quote in it doubled. status is scanned;
echo "skipped: <why>" (not a grid, nothing written); or "failed: <why>" (a
echo link that leads nowhere, a name cmd cannot read, a read-only file, or
echo the tool's last line). The next six are the statistics as the tool
echo prints them. The last six, the statistics as stored, are always empty
echo here, as cmd cannot read a file's bytes: varnimoc-scan-folder.ps1 and
echo varnimoc-header.py give them exactly.
echo.
echo ncols and nrows are read from the tool's report (six digits), so only
echo whole numbers from 2 to 999999 are taken: a grid of one row or column,
echo or a million or more cells wide, is skipped. A file of 1 GB or more that
echo is short of its cells is left to the tool, which fails it unwritten. A
echo report needs write access, so a read-only file fails, grid or not. A
echo name holding %% or a double quote is not scanned: its line says "failed:
echo cmd could not read the name" (rename it, or use the PowerShell scan).
echo.
echo Exit status: 0 when every file was scanned or skipped, 1 when a scan
echo failed, 2 on a wrong argument or with no varnimoc on PATH (before any
echo file).
exit /b 0

:one
setlocal
rem A name that cmd cannot read has no attributes (under Wine, one holding a
rem quote, which Windows forbids): it cannot stand in a quoted argument, and
rem is named before any command takes it.
if not defined attributes (set "why=failed: cmd could not read the name" & goto done)
rem cmd may expand a % in a name as a variable (Wine's does, in the rest of
rem the line too, so the name stands alone on its line): the file is then not
rem found, and the loop above names it. A link that leads nowhere is listed
rem with the reparse-point attribute l, and is missing.
if not exist "%f%" goto absent
rem The length, zero-padded to compare as text: cmd counts in 32 bits.
set "z12=000000000000%z%"
set "z12=%z12:~-12%"
if "%z12%" lss "000000000048" (set "why=skipped: %z% bytes, shorter than a header" & goto done)
rem ncols and nrows as a report prints them (a report writes nothing).
for /f "tokens=1,2 delims=: " %%a in ('varnimoc "%f%" ^<nul') do set "v_%%a=%%b"
if not defined v_ncols (set "why=failed: cannot be opened for update" & goto done)
set "why=skipped: ncols x nrows print as %v_ncols% x %v_nrows%, not counts from 2 up"
for /f "delims=0123456789" %%x in ("%v_ncols%") do goto done
for /f "delims=0123456789" %%x in ("%v_nrows%") do goto done
if %v_ncols% lss 2 goto done
if %v_nrows% lss 2 goto done
rem A file of 1 GB or more that is short of its cells is left to the tool: it
rem reads every cell before it writes, and ends in "error in row", unwritten.
set "why=skipped: %z% bytes, too short for its %v_ncols% x %v_nrows% cells"
if "%z12%" lss "001000000000" set /a "cells = (z - 48) / 4 / v_ncols"
if "%z12%" lss "001000000000" if %cells% lss %v_nrows% goto done
varnimoc "%f%" full <nul >"%out%"
if errorlevel 1 goto failed
for /f "usebackq tokens=1,2 delims=:" %%a in ("%out%") do call :value "%%a" %%b
echo "%f%",scanned,%v_number%,%v_Minimum%,%v_Maximum%,%v_Sum%,%v_average%,%v_standard%,,,,,,
exit /b 0
:failed
set "why=failed: no output"
for /f "usebackq delims=" %%l in ("%out%") do set "why=failed: %%l"
if "%why%"=="failed: please enter input file name: " set "why=failed: cannot be opened for update"
:done
rem The name as one CSV field: in double quotes, each quote doubled.
set "q=%f:"=""%"
echo "%q%","%why%",,,,,,,,,,,,
if "%why:~0,7%"=="skipped" (endlocal & exit /b 0)
endlocal & set failed=1
exit /b 1
:absent
if not "%attributes:l=%"=="%attributes%" (set "why=failed: missing" & goto done)
endlocal & set unread=1 & set failed=1
exit /b 1

:value
rem A line "label : value " of the scan: the value, under the label's first word.
for /f %%k in ("%~1") do set "v_%%k=%2"
