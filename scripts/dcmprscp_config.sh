#!/usr/bin/env bash
# Writes a configuration for DCMTK's print SCP (dcmprscp) with one printer,
# PRINTER, called PRINTSCP, listening on PORT, its folders below FOLDER, and
# prints the configuration's path. Run dcmprscp from FOLDER:
#   (cd FOLDER && dcmprscp -c "$(scripts/dcmprscp_config.sh FOLDER PORT)" -p PRINTER)
set -euo pipefail
folder=$1
port=$2
mkdir -p "$folder/db" "$folder/spool" "$folder/lut"
cat >"$folder/print.cfg" <<CFG
[[GENERAL]]
[DATABASE]
Directory = $folder/db
[PRINT]
Directory = $folder/spool
DetailedLog = false
BinaryLog = false
MinPrintResolution = 1\\1
MaxPrintResolution = 8192\\8192
[LUT]
Directory = $folder/lut
[[COMMUNICATION]]
[PRINTER]
Aetitle = PRINTSCP
Description = demonstration printer
Hostname = localhost
Port = $port
Type = LOCALPRINTER
DisplayFormat = 1,1\\2,2
FilmSizeID = 14INX17IN
MagnificationType = REPLICATE\\BILINEAR\\CUBIC\\NONE
MaxDensity = 320
MinDensity = 20
ImplicitOnly = true
MaxPDU = 16384
Supports12Bit = true
SupportsPresentationLUT = true
BorderDensity = BLACK\\WHITE
EmptyImageDensity = BLACK\\WHITE
CFG
echo "$folder/print.cfg"
