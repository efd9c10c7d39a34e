// Labels of performance data written so that a label built from outside text
// can neither end the status line nor break the data apart.
#pragma once

/// New text (the caller frees it) of the label prefix + name: every byte below 0x20 and 0x7f becomes '?';
/// a label that then holds a blank, '=' or a single quote is put in single quotes, each single quote inside
/// doubled. Any other label comes back unchanged. Allocation failure is fatal.
char* perfdata_label(const char* prefix, const char* name);
