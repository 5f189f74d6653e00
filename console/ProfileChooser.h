#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "cli/Merchant.h"
#include "cli/Profile.h"

class QComboBox;
class QPushButton;

namespace paydesk {

class MessageBox;

// What the header and the gateway settings hold, as a profile saves it.
struct HeaderProfile {
  cli::ProfileSettings settings;
  std::string key;
};

// The header's chooser of the saved merchants (the command-line tool's profile file, read by
// the same rules) and its "保存为配置…" button. The key is read from and saved to the keyring;
// it is never shown, logged or put into the window's title.
class ProfileChooser : public QWidget {
  Q_OBJECT

 public:
  using HeaderReader = std::function<HeaderProfile()>;
  using HeaderFiller = std::function<void(const cli::Merchant&)>;
  using StatusSink = std::function<void(const QString&)>;
  // Asks for the name to save under; nullopt when the merchant cancels.
  using NameAsker = std::function<std::optional<QString>()>;

  ProfileChooser(QWidget* parent, MessageBox& messages, HeaderReader read, HeaderFiller fill,
                 StatusSink status);

  // Lists the profiles of the file again, none chosen.
  void Reload();
  void SetNameAsker(NameAsker asker) { askName_ = std::move(asker); }
  QComboBox* List() const { return list_; }
  QPushButton* SaveButton() const { return save_; }

 private:
  void Choose(int index);
  void Save();
  std::optional<QString> AskName();

  MessageBox& messages_;
  HeaderReader read_;
  HeaderFiller fill_;
  StatusSink status_;
  NameAsker askName_;
  QComboBox* list_ = nullptr;
  QPushButton* save_ = nullptr;
};

}  // namespace paydesk
