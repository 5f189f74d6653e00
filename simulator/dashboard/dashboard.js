// The simulator's dashboard: polls the control API and shows what it answers. Every value from
// the API goes into the page as text (textContent), never as markup: order numbers, bodies and
// merchants' answers come from outside.
"use strict";

const POLL_MS = 1500;
const API = "api/";

// The token, when the page was opened with ?token=...; kept for this tab only and taken out of
// the address bar, so that it is not left in the history or a copied link.
const token = (() => {
  const query = new URLSearchParams(window.location.search);
  const given = query.get("token");
  if (given) {
    sessionStorage.setItem("simulator-token", given);
    query.delete("token");
    const rest = query.toString();
    history.replaceState(null, "", window.location.pathname + (rest ? "?" + rest : "") +
                                       window.location.hash);
  }
  return sessionStorage.getItem("simulator-token") || "";
})();

async function call(method, path) {
  const headers = {};
  if (token) headers["X-Simulator-Token"] = token;
  const response = await fetch(API + path, { method, headers, cache: "no-store" });
  let body = {};
  try {
    body = await response.json();
  } catch (error) {
    body = {};
  }
  if (!response.ok) throw new Error(body.error || ("HTTP " + response.status));
  return body;
}

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

function cell(row, text, className) {
  row.appendChild(element("td", text, className));
}

function yuan(fen) {
  const value = Number(fen) || 0;
  return "¥" + (value / 100).toFixed(2);
}

// yyyyMMddHHmmss, China time, as "yyyy-MM-dd HH:mm:ss".
function paidAt(text) {
  if (!text || text.length !== 14) return "";
  return text.slice(0, 4) + "-" + text.slice(4, 6) + "-" + text.slice(6, 8) + " " +
         text.slice(8, 10) + ":" + text.slice(10, 12) + ":" + text.slice(12, 14);
}

function replaceRows(tbody, rows) {
  tbody.replaceChildren(...rows);
}

function setStatus(text, failed) {
  const status = document.getElementById("status");
  status.textContent = text;
  status.classList.toggle("error", !!failed);
}

function actionButton(label, className, title, action) {
  const button = element("button", label, className);
  button.type = "button";
  button.title = title;
  button.addEventListener("click", async () => {
    button.disabled = true;
    try {
      await action();
      await refresh();
    } catch (error) {
      setStatus("操作失败 · Action failed: " + error.message, true);
    } finally {
      button.disabled = false;
    }
  });
  return button;
}

function orderPath(order, action) {
  return "orders/" + encodeURIComponent(order.out_trade_no) + "/" + action + "?mch_id=" +
         encodeURIComponent(order.mch_id);
}

function orderRow(order) {
  const row = document.createElement("tr");
  row.dataset.outTradeNo = order.out_trade_no;
  row.dataset.state = order.trade_state;
  cell(row, order.out_trade_no, "code");
  cell(row, order.mch_id, "code");
  cell(row, order.trade_type);
  cell(row, order.trade_state, "state state-" + order.trade_state);
  cell(row, yuan(order.total_fee), "number");
  cell(row, order.refunded_fee ? yuan(order.refunded_fee) : "", "number");
  cell(row, order.payment_code, "code");
  cell(row, order.body);
  cell(row, paidAt(order.time_end));
  const actions = document.createElement("td");
  if (order.trade_type === "MICROPAY" && order.trade_state === "USERPAYING") {
    actions.appendChild(actionButton("确认支付 Confirm", "confirm",
                                     "顾客输入密码确认 · The customer confirms",
                                     () => call("POST", orderPath(order, "confirm"))));
    actions.appendChild(actionButton("拒绝 Decline", "decline",
                                     "顾客拒绝支付 · The customer declines",
                                     () => call("POST", orderPath(order, "decline"))));
  } else if (order.trade_type === "NATIVE" && order.trade_state === "NOTPAY") {
    actions.appendChild(actionButton("扫码支付 Scan", "scan",
                                     "顾客扫码并支付 · The customer scans and pays",
                                     () => call("POST", orderPath(order, "scan"))));
  }
  row.appendChild(actions);
  return row;
}

function showOrders(orders) {
  replaceRows(document.getElementById("order-rows"), orders.map(orderRow));
  document.getElementById("orders-empty").hidden = orders.length > 0;
  const reversed = orders.filter((order) => order.trade_state === "REVOKED");
  replaceRows(document.getElementById("reverse-rows"), reversed.map((order) => {
    const row = document.createElement("tr");
    cell(row, order.out_trade_no, "code");
    cell(row, order.mch_id, "code");
    cell(row, yuan(order.total_fee), "number");
    cell(row, paidAt(order.time_end));
    return row;
  }));
}

function showRefunds(refunds) {
  replaceRows(document.getElementById("refund-rows"), refunds.map((refund) => {
    const row = document.createElement("tr");
    cell(row, refund.out_refund_no, "code");
    cell(row, refund.out_trade_no, "code");
    cell(row, refund.mch_id, "code");
    cell(row, yuan(refund.refund_fee), "number");
    cell(row, refund.success_time);
    cell(row, refund.refund_id, "code");
    return row;
  }));
}

function showNotifications(notifications) {
  const list = document.getElementById("notification-list");
  list.replaceChildren(...notifications.map((n) => {
    const box = element("article", null, "notification");
    box.dataset.id = n.id;
    box.dataset.reference = n.reference;
    const kind = n.kind === "refund" ? "退款通知 Refund" : "支付通知 Payment";
    box.appendChild(element("h3", kind + " · " + n.reference));
    const state = n.delivered ? "已送达 · Delivered"
                  : n.loopback ? "未送达 · Not delivered"
                               : "未发送（非本机地址） · Not sent (not a loopback address)";
    box.appendChild(element("p", n.url + " — " + state, "code"));
    const attempts = element("ol", null, "attempts");
    attempts.setAttribute("aria-label", "投递记录 · Delivery attempts");
    for (const attempt of n.attempts) {
      const item = element("li", null, "attempt");
      item.appendChild(element("span", attempt.at + " — " + attempt.outcome +
                                       (attempt.http_status ? " (HTTP " + attempt.http_status + ")"
                                                            : "")));
      if (attempt.answer) {
        item.appendChild(element("br"));
        item.appendChild(element("span", "商户应答 · Answer: " + attempt.answer, "code answer"));
      }
      attempts.appendChild(item);
    }
    box.appendChild(attempts);
    if (n.loopback) {
      box.appendChild(actionButton("立即重发 Resend now", "resend",
                                   "立即再次发送此通知 · Send this notification again now",
                                   () => call("POST", "notifications/" + n.id + "/resend")));
    }
    return box;
  }));
  document.getElementById("notifications-empty").hidden = notifications.length > 0;
}

function showFaults(faults) {
  replaceRows(document.getElementById("fault-rows"), faults.map((fault) => {
    const row = document.createElement("tr");
    cell(row, fault.operation, "code");
    cell(row, fault.fault, "code");
    cell(row, fault.remaining, "number");
    cell(row, fault.fault === "delay" ? fault.delay_ms + " ms" : "", "number");
    return row;
  }));
}

function showMerchants(merchants) {
  replaceRows(document.getElementById("merchant-rows"), merchants.map((merchant) => {
    const row = document.createElement("tr");
    cell(row, merchant.mch_id, "code");
    cell(row, merchant.appid, "code");
    return row;
  }));
  const select = document.getElementById("bill-merchant");
  const chosen = select.value;
  const ids = merchants.map((merchant) => merchant.mch_id);
  const current = Array.from(select.options).map((option) => option.value);
  if (ids.join(",") !== current.join(",")) {
    select.replaceChildren(...ids.map((id) => {
      const option = element("option", id);
      option.value = id;
      return option;
    }));
    if (ids.includes(chosen)) select.value = chosen;
  }
}

async function showBill() {
  const select = document.getElementById("bill-merchant");
  const query = select.value ? "?mch_id=" + encodeURIComponent(select.value) : "";
  const bill = await call("GET", "bill" + query);
  const text = bill.text || "今天还没有交易 · No trades today (" + bill.date + ")";
  const shown = document.getElementById("bill-text");
  if (shown.textContent !== text) shown.textContent = text;
}

// A part is drawn again only when its data changed: a button keeps the keyboard's focus
// between polls.
const drawn = new Map();
function draw(part, data, show) {
  const text = JSON.stringify(data);
  if (drawn.get(part) === text) return;
  drawn.set(part, text);
  show(data);
}

let refreshing = null;

async function refresh() {
  // One refresh at a time: a click during a poll waits for it, then polls again.
  while (refreshing) await refreshing;
  refreshing = (async () => {
    try {
      const [merchants, orders, refunds, notifications, faults] = await Promise.all([
        call("GET", "merchants"), call("GET", "orders"), call("GET", "refunds"),
        call("GET", "notifications"), call("GET", "faults"),
      ]);
      draw("merchants", merchants.merchants, showMerchants);
      draw("orders", orders.orders, showOrders);
      draw("refunds", refunds.refunds, showRefunds);
      draw("notifications", notifications.notifications, showNotifications);
      draw("faults", faults.faults, showFaults);
      await showBill();
      setStatus("已更新 · Updated " + new Date().toLocaleTimeString(), false);
    } catch (error) {
      setStatus("无法读取模拟网关 · Cannot read the simulator: " + error.message, true);
    }
  })();
  try {
    await refreshing;
  } finally {
    refreshing = null;
  }
}

document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("clear-faults").addEventListener("click", async () => {
    try {
      await call("DELETE", "faults");
    } catch (error) {
      setStatus("操作失败 · Action failed: " + error.message, true);
    }
    await refresh();
  });
  document.getElementById("bill-merchant").addEventListener("change", () => refresh());
  refresh();
  setInterval(() => {
    if (!document.hidden) refresh();
  }, POLL_MS);
});
