<#
.SYNOPSIS
usage: varnimoc-scan-folder.ps1 FOLDER [PATTERN]

.DESCRIPTION
Scans every file under FOLDER whose name matches PATTERN (* by default) with
"varnimoc FILE full", one after another, and prints one CSV line a file. A
file that is not a grid is skipped and never written. Files with the hidden
or system attribute are left out. Names are full paths. ncols and nrows are
read from the header's bits and counted as the tool counts them.

The CSV has no header line and 14 columns:
  name,status,nvalid,minimum,maximum,sum,average,stddev,
  stored_nvalid,stored_minimum,stored_maximum,stored_sum,stored_average,
  stored_stddev
name is in double quotes, a quote in it doubled. status is scanned;
"skipped: <why>" (not a grid, nothing written); or "failed: <why>" (not
readable, or the tool's last line). The next six are the statistics as the
tool prints them. The last six are the statistics as stored in the header
after the scan, read back from its bits: each reads back as the same
single-precision value (.NET's round-trip form, so 1E+16 where
varnimoc-header writes 1e+16), or nan, -nan, inf, -inf. All twelve are empty
where the file was not scanned.

Exit status: 0 when every file was scanned or skipped, 1 when a scan failed,
2 on a wrong argument or with no varnimoc on PATH (before any file).

This script is not run by the project's tests, which have no PowerShell;
varnimoc-scan-folder.cmd and varnimoc-scan-folder are.

Run: powershell -ExecutionPolicy Bypass -File varnimoc-scan-folder.ps1 FOLDER [PATTERN]
Help: Get-Help .\varnimoc-scan-folder.ps1 -Full, or -h / --help.
#>
# No [Parameter()] attribute: an argument that names no parameter (-h) then
# comes in $args instead of stopping the script.
param([string]$Folder, [string]$Pattern = '*')
if ($Folder -in @('-h', '--help', '/?') -or $args -contains '-h' -or $args -contains '--help') {
  # The text of the comment above, from .SYNOPSIS to the closing mark.
  $text = Get-Content -LiteralPath $PSCommandPath -Raw
  $text.Substring(0, $text.IndexOf('#>')) -replace '(?s)^<#\s*', '' -replace '(?m)^\.[A-Z]+\s*$', ''
  exit 0
}
if (-not $Folder -or $args.Count -or -not (Test-Path -LiteralPath $Folder -PathType Container)) {
  [Console]::Error.WriteLine("usage: varnimoc-scan-folder.ps1 FOLDER [PATTERN]: '$Folder' is not a folder"); exit 2
}
if (-not (Get-Command varnimoc -ErrorAction SilentlyContinue)) {
  [Console]::Error.WriteLine('varnimoc is not on PATH'); exit 2
}
# A dimension as the tool counts it: truncated toward zero; 0 (no cell) below
# 1, from 2^31 up, or NaN.
function Count([float]$x) { if ($x -ge 1 -and $x -lt 2147483648) { [int64][math]::Truncate($x) } else { 0 } }
# ncols and nrows as the tool counts them, or nothing where the file cannot be read.
function Dimensions([string]$f) {
  try { $r = [IO.BinaryReader]::new([IO.File]::OpenRead($f)) } catch { return }
  try { (Count $r.ReadSingle()), (Count $r.ReadSingle()) } finally { $r.Dispose() }
}
# A stored single-precision value as text that reads back as the same value.
function Spell([byte[]]$b, [int]$at) {
  $v = [BitConverter]::ToSingle($b, $at)
  $sign = if ($b[$at + 3] -band 0x80) { '-' } else { '' }
  if ([float]::IsNaN($v)) { return "${sign}nan" }
  if ([float]::IsInfinity($v)) { return "${sign}inf" }
  $v.ToString('R', [Globalization.CultureInfo]::InvariantCulture)
}
# The six stored statistics of a file just scanned, or six empty fields.
function Stored([string]$f) {
  try {
    $s = [IO.File]::OpenRead($f)
    try { $b = New-Object byte[] 48; if ($s.Read($b, 0, 48) -lt 48) { return ',,,,,' } } finally { $s.Dispose() }
  } catch { return ',,,,,' }
  (0..5 | ForEach-Object { Spell $b (24 + 4 * $_) }) -join ','
}
# A name as one CSV field: in double quotes, each quote doubled.
function Quoted([string]$s) { '"' + $s.Replace('"', '""') + '"' }
$failed = 0
foreach ($file in Get-ChildItem -LiteralPath $Folder -Recurse -File -Filter $Pattern) {
  $f = $file.FullName; $size = $file.Length; $why = $null
  if ($size -lt 48) { $why = "skipped: $size bytes, shorter than a header" }
  elseif (-not ($d = Dimensions $f)) { $why = 'failed: not readable' }
  elseif ($d[0] -lt 1 -or $d[1] -lt 1) { $why = 'skipped: its header promises no cell' }
  elseif ($size -lt 48 + 4 * [decimal]$d[0] * $d[1]) {
    $why = "skipped: $size bytes, too short for its $($d[0]) x $($d[1]) cells"
  } else {
    $out = @($null | & varnimoc $f full)
    if ($LASTEXITCODE -eq 0) {
      $values = $out | Where-Object { $_ } | Select-Object -Last 6 | ForEach-Object { ($_ -split ' : ')[1].Trim() }
      '{0},scanned,{1},{2}' -f (Quoted $f), ($values -join ','), (Stored $f)
      continue
    }
    $last = @($out | Where-Object { $_ })[-1]
    if ($last -eq 'please enter input file name: ') { $last = 'cannot be opened for update' }
    $why = "failed: $last"
  }
  '{0},"{1}",,,,,,,,,,,,' -f (Quoted $f), $why
  if ($why.StartsWith('failed')) { $failed = 1 }
}
exit $failed
