#include "payclient/AnswerCheck.h"

#include <string>

#include "payclient/PayError.h"
#include "payclient/Signature.h"

namespace paydesk {

void AcceptAnswer(const AnswerXml& answer, std::string_view key, std::string_view signType) {
  answer.RequireSignableFields();
  if (answer.SignedValue("return_code") != "SUCCESS") {
    std::string message = answer.Value("return_msg");
    if (message.empty()) {
      message = answer.Find("return_code") ? "return_code " + answer.Value("return_code")
                                           : "answer without return_code";
    }
    throw PayError(message);
  }
  if (!HasValidSignature(answer, key, signType)) throw PayError("验证签名失败！");
  if (answer.SignedValue("result_code") == "FAIL") {
    throw PayError(answer.Value("err_code_des") + "(" + answer.Value("err_code") + ")");
  }
}

}  // namespace paydesk
