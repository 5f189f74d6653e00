#include "console/ProfileChooser.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QPushButton>
#include <QSignalBlocker>
#include <exception>

#include "cli/UsageError.h"
#include "console/MessageBox.h"
#include "console/PageLayout.h"

namespace paydesk {

ProfileChooser::ProfileChooser(QWidget* parent, MessageBox& messages, HeaderReader read,
                               HeaderFiller fill, StatusSink status)
    : QWidget(parent),
      messages_(messages),
      read_(std::move(read)),
      fill_(std::move(fill)),
      status_(std::move(status)) {
  setObjectName(QStringLiteral("profileChooser"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  row->addWidget(MakeLabel(this, QStringLiteral("配置:")));
  list_ = Named(new QComboBox(this), "profileList");
  list_->setMinimumContentsLength(10);
  list_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  row->addWidget(list_, 1);
  save_ = MakeButton(this, "saveProfileButton", QStringLiteral("保存为配置…"));
  save_->setFocusPolicy(Qt::ClickFocus);
  row->addWidget(save_);
  connect(list_, &QComboBox::activated, this, &ProfileChooser::Choose);
  connect(save_, &QPushButton::clicked, this, &ProfileChooser::Save);
  Reload();
}

void ProfileChooser::Reload() {
  const QSignalBlocker quiet(list_);
  list_->clear();
  list_->addItem(QStringLiteral("（选择已保存的商户）"));
  try {
    for (const cli::ProfileSummary& profile : cli::ListProfiles(cli::ProfilesPath())) {
      list_->addItem(FromUtf8(profile.name + "  " + profile.mch_id), FromUtf8(profile.name));
    }
  } catch (const std::exception& error) {
    // A faulty file is said where it is used, in the chooser, and never stops the window.
    list_->setToolTip(FromUtf8(error.what()));
  }
  list_->setCurrentIndex(0);
}

void ProfileChooser::Choose(int index) {
  const QString name = list_->itemData(index).toString();
  if (name.isEmpty()) return;
  try {
    const cli::Merchant merchant = *cli::LoadProfile(cli::ProfilesPath(), name.toStdString(), true);
    fill_(merchant);
    status_(QStringLiteral("已选择配置 %1（商户号 %2）").arg(name, FromUtf8(merchant.mch_id)));
  } catch (const std::exception& error) {
    list_->setCurrentIndex(0);
    messages_.Show(QStringLiteral("无法使用配置 %1：%2").arg(name, FromUtf8(error.what())));
  }
}

std::optional<QString> ProfileChooser::AskName() {
  if (askName_) return askName_();
  bool ok = false;
  const QString name = QInputDialog::getText(
      this, QStringLiteral("保存为配置"),
      QStringLiteral("配置名称（字母、数字、- 或 _）：\n密钥存入系统钥匙串，不写入配置文件。"),
      QLineEdit::Normal, list_->currentData().toString(), &ok);
  if (!ok) return std::nullopt;
  return name.trimmed();
}

void ProfileChooser::Save() {
  const std::optional<QString> name = AskName();
  if (!name || name->isEmpty()) return;
  const HeaderProfile header = read_();
  const std::string profile = name->toStdString();
  try {
    const std::filesystem::path file = cli::ProfilesPath();
    const bool exists = list_->findData(*name) >= 0;
    if (exists &&
        !messages_.Confirm(QStringLiteral("配置 %1 已存在。用页头的内容替换它吗？").arg(*name))) {
      return;
    }
    const cli::SavedKey saved =
        cli::SaveProfile(file, profile, header.settings, header.key, exists);
    Reload();
    list_->setCurrentIndex(list_->findData(*name));
    if (saved.inKeyring) {
      status_(QStringLiteral("已保存配置 %1；密钥存在系统钥匙串中").arg(*name));
    } else {
      messages_.Show(
          QStringLiteral("已保存配置 %1。没有可用的系统钥匙串（%2），"
                         "密钥保存在文件 %3 中，只有您本人可读（0600）。")
              .arg(*name, FromUtf8(saved.keyringReason), FromUtf8(saved.keyFile.string())));
    }
  } catch (const std::exception& error) {
    messages_.Show(QStringLiteral("无法保存配置 %1：%2").arg(*name, FromUtf8(error.what())));
  }
}

}  // namespace paydesk
