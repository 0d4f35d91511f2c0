// How the data-aware controls turn a field's bytes into text for the
// screen.  Field values are held in the system code page; the program
// installs its one conversion (SetFieldTextDecoder) at start-up, and every
// control shows text through FieldText.  Until then bytes are taken as
// Latin-1.
#pragma once

#include <QString>
#include <functional>
#include <string>

namespace Dbfw {

class TField;

using TFieldTextDecoder = std::function<QString(const std::string& bytes)>;
void SetFieldTextDecoder(TFieldTextDecoder decoder);
QString DecodeFieldText(const std::string& bytes);
// The field's display text, decoded (empty for no field).
QString FieldDisplayText(const TField* field);
// The field's whole value as text (a memo's lines), decoded, with CR LF
// line ends made LF.
QString FieldValueText(const TField* field);

}  // namespace Dbfw
