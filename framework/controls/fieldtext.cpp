/*
 * Holds the one installed byte-to-text conversion and the helpers that turn a field's display text
 * or whole value into a QString through it.
 */
#include "framework/controls/fieldtext.h"

#include "framework/fields.h"

namespace Dbfw {

namespace {
TFieldTextDecoder& Decoder() {
  // A function-local static is constructed on first use, so SetFieldTextDecoder works whenever it
  // is called.
  static TFieldTextDecoder decoder;
  return decoder;
}
}  // namespace

void SetFieldTextDecoder(TFieldTextDecoder decoder) { Decoder() = std::move(decoder); }

QString DecodeFieldText(const std::string& bytes) {
  if (Decoder()) return Decoder()(bytes);
  // With no decoder installed each byte becomes one Latin-1 character.
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString FieldDisplayText(const TField* field) { return field ? DecodeFieldText(field->DisplayText()) : QString(); }

QString FieldValueText(const TField* field) {
  if (!field) return {};
  QString text = DecodeFieldText(field->AsString());
  // Turns CR LF into LF; a lone CR is left as it is.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}

}  // namespace Dbfw
