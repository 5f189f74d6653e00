#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QComboBox;
class QPushButton;

namespace paydesk {

class TForm1;

// The header's chooser of the saved merchants (the command-line tool's profile file, read by
// the same rules) and its "保存为配置…": a profile holds the header (appid, mch_id, certificate
// paths) and the gateway settings (gateway, backup, trusted roots, notify URL, sandbox). The key
// is read from and saved to the keyring; it is never shown, logged or put into the window's title.
class ProfileChooser : public QWidget {
  Q_OBJECT

 public:
  // Asks for the name to save under; nullopt when the merchant cancels.
  using NameAsker = std::function<std::optional<QString>()>;

  ProfileChooser(QWidget* parent, TForm1& form);

  // Lists the profiles of the file again, none chosen.
  void Reload();
  // Tests answer the name's question here instead of in a dialog.
  void SetNameAsker(NameAsker asker) { askName_ = std::move(asker); }
  QComboBox* List() const { return list_; }
  QPushButton* SaveButton() const { return save_; }

 private:
  void Choose(int index);
  void Save();
  std::optional<QString> AskName();
  void ShowStatus(const QString& text);

  TForm1& form_;
  NameAsker askName_;
  QComboBox* list_ = nullptr;
  QPushButton* save_ = nullptr;
};

}  // namespace paydesk
