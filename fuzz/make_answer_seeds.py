#!/usr/bin/env python3
"""Writes the signed seed answers of corpus/answer and corpus/result_table.

The answer harness holds the key below; answers signed with it let the fuzzer start from
answers that verify. Names are chosen so that every name order in use sorts them alike.
Run from this folder: python3 make_answer_seeds.py
"""
import hashlib
import hmac
import pathlib

KEY = "fuzzAnswerKey0123456789abcdefABC"


def sign(fields, sign_type):
    text = "".join(f"{name}={value}&" for name, value in sorted(fields) if value) + "key=" + KEY
    if sign_type == "HMAC-SHA256":
        return hmac.new(KEY.encode(), text.encode(), hashlib.sha256).hexdigest().upper()
    return hashlib.md5(text.encode()).hexdigest().upper()


def answer(fields, sign_type="MD5", signed=True):
    if signed:
        fields = fields + [("sign", sign(fields, sign_type))]
    body = "".join(f"<{name}><![CDATA[{value}]]></{name}>" for name, value in fields)
    return f"<xml>{body}</xml>"


COMMON = [("return_code", "SUCCESS"), ("return_msg", "OK"), ("appid", "wx5e1a7b0c9d3f2a64"),
          ("mch_id", "1900012345"), ("nonce_str", "kX9fQ2mZr4T7wLb1")]

SEEDS = {
    "micropay_success.xml": answer(COMMON + [
        ("result_code", "SUCCESS"), ("openid", "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o"),
        ("is_subscribe", "N"), ("trade_type", "MICROPAY"), ("bank_type", "CMC"),
        ("total_fee", "1"), ("cash_fee", "1"), ("transaction_id", "4200000001202612160000000001"),
        ("out_trade_no", "trade_no_20261216014500123"), ("time_end", "20261216014501")]),
    "order_query_coupon.xml": answer(COMMON + [
        ("result_code", "SUCCESS"), ("trade_state", "SUCCESS"), ("trade_state_desc", "支付成功"),
        ("device_info", "013467007045764"), ("openid", "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o"),
        ("is_subscribe", "Y"), ("trade_type", "MICROPAY"), ("bank_type", "CCB_DEBIT"),
        ("total_fee", "10050"), ("fee_type", "CNY"), ("cash_fee", "8040"),
        ("coupon_fee", "2010"), ("coupon_count", "1"), ("coupon_type_0", "NO_CASH"),
        ("coupon_id_0", "10000"), ("coupon_fee_0", "2010"),
        ("transaction_id", "4200000002202612160000000002"),
        ("out_trade_no", "trade_no_20261216014500456"), ("attach", "门店 7"),
        ("time_end", "20261216014601")]),
    "refund_query_hmac.xml": answer(COMMON + [
        ("result_code", "SUCCESS"), ("transaction_id", "4200000002202612160000000002"),
        ("out_trade_no", "trade_no_20261216014500456"), ("total_fee", "10050"),
        ("cash_fee", "10050"), ("refund_count", "2"), ("total_refund_count", "2"),
        ("out_refund_no_0", "refund_no_1"), ("refund_id_0", "50000000012026121600000001"),
        ("refund_fee_0", "50"), ("refund_status_0", "SUCCESS"),
        ("refund_recv_accout_0", "支付用户的零钱"), ("out_refund_no_1", "refund_no_2"),
        ("refund_id_1", "50000000012026121600000002"), ("refund_fee_1", "1000"),
        ("refund_status_1", "PROCESSING"), ("refund_recv_accout_1", "支付用户的零钱")],
        "HMAC-SHA256"),
    "result_fail.xml": answer(COMMON + [
        ("result_code", "FAIL"), ("err_code", "ORDERNOTEXIST"), ("err_code_des", "此交易订单号不存在")]),
    "return_fail.xml": answer([("return_code", "FAIL"), ("return_msg", "签名错误")], signed=False),
    "not_paid.xml": answer(COMMON + [
        ("result_code", "SUCCESS"), ("trade_state", "NOTPAY"), ("trade_state_desc", "订单未支付"),
        ("out_trade_no", "trade_no_20261216014500789")]),
}



def moved(fields, victim, sign_type="MD5"):
    """A signed answer with one field deleted and appended, as "&name=value", to the value of
    the field sorted just before it: the sign string, and so the signature, are unchanged."""
    signature = sign(fields, sign_type)
    kept = [(name, value) for name, value in fields if name != victim]
    taken = dict(fields)[victim]
    before = max(name for name, value in kept if value and name < victim)
    kept = [(name, value + f"&{victim}={taken}" if name == before else value)
            for name, value in kept]
    return answer(kept + [("sign", signature)], signed=False)


REFUSED = COMMON + [("result_code", "FAIL"), ("err_code", "NOTENOUGH"),
                    ("err_code_des", "用户余额不足，请用户换卡支付")]
NOT_PAID = COMMON + [("result_code", "SUCCESS"), ("trade_state", "NOTPAY"),
                     ("trade_state_desc", "订单未支付"), ("attach", "a=1&b=2"),
                     ("out_trade_no", "trade_no_20261216014500790")]
MOVED = {
    "moved_result_code.xml": moved(REFUSED, "result_code"),
    "moved_result_code_hmac.xml": moved(REFUSED, "result_code", "HMAC-SHA256"),
    "moved_err_code.xml": moved(REFUSED, "err_code"),
    "moved_return_code_hmac.xml": moved(REFUSED, "return_code", "HMAC-SHA256"),
    "moved_trade_state.xml": moved(NOT_PAID, "trade_state"),
}

for name, text in MOVED.items():
    (pathlib.Path("corpus") / "answer" / name).write_text(text, encoding="utf-8")

for folder in ("answer", "result_table"):
    directory = pathlib.Path("corpus") / folder
    directory.mkdir(parents=True, exist_ok=True)
    for name, text in SEEDS.items():
        (directory / name).write_text(text, encoding="utf-8")
