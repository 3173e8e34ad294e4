// medwire: the DICOM toolkit. Applications include this one header.
#pragma once

#include "medwire/export.h"
#include "medwire/front.h"
#include "medwire/jpeg.h"
#include "medwire/zoom.h"
