// The real shell operations of the page: links through the default handler,
// message boxes, yes/no questions and the file chooser.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "shell/page_bridge.h"

class GtkPluginOperations : public PluginOperations {
 public:
  explicit GtkPluginOperations(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  void open_url(const std::string& url, OperationDone done) override;
  void message(const json& args, OperationDone done) override;
  void confirm(const json& args, OperationDone done) override;
  void open_dialog(const json& args, OperationDone done) override;
  void save_dialog(const json& args, OperationDone done) override;

 private:
  std::function<GtkWindow*()> parent_;
};
