// TAboutBox: "About Quillmere" — the program's icon, name and version in a
// bevelled panel, and an OK button that closes the box.
#pragma once

#include <QDialog>

class QPushButton;

namespace Quill {

inline constexpr const char* kProductName = "Quillmere";
inline constexpr const char* kVersionText = "Version 1.0";

// The program's icon (drawn: a quill over a page).
QIcon ProgramIcon();

class TAboutBox : public QDialog {
  Q_OBJECT
 public:
  explicit TAboutBox(QWidget* parent = nullptr);
  QPushButton* OKButton = nullptr;
};

}  // namespace Quill
