// medwire: the DICOM toolkit. Applications include this one header.
#pragma once

#include "medwire/export.h"
#include "medwire/front.h"
#include "medwire/netlog.h"
#include "medwire/helpers.h"
#include "medwire/dataset.h"
#include "medwire/transfer_syntax.h"
#include "medwire/stream.h"
#include "medwire/jpeg.h"
#include "medwire/zoom.h"
#include "medwire/dicomdata.h"
#include "medwire/services.h"
#include "medwire/providers.h"
#include "medwire/image.h"
#include "medwire/print.h"
