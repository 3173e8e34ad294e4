// Marks the names that libmedwire.so exports; everything else stays hidden.
#pragma once

#define MW_API __attribute__((visibility("default")))
