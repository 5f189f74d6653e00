// libcurl is loaded at the first call, not at start, and the calls reach it with their values.
// Transfers themselves are tested with the transport.

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

bool LibcurlLoaded() {
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return false;
  dlclose(library);  // only the reference just taken
  return true;
}

TEST(CurlLoader, LoadsLibcurlAtTheFirstCallAndPassesValuesOn) {
  ASSERT_FALSE(LibcurlLoaded()) << "libcurl was loaded at program start";
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  EXPECT_TRUE(LibcurlLoaded());

  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  // One option of each kind of value: a pointer read back, a number, a large number, a
  // function, and the refusals libcurl gives for a bad value.
  int marker = 0;
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_PRIVATE, &marker), CURLE_OK);
  void* back = nullptr;
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_PRIVATE, &back), CURLE_OK);
  EXPECT_EQ(back, &marker);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 1500L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{-1}),
            CURLE_BAD_FUNCTION_ARGUMENT);
  const curl_write_callback discard = [](char*, size_t size, size_t count, void*) {
    return size * count;
  };
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_SSLVERSION, 999L), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(std::string(curl_easy_strerror(CURLE_OK)), "No error");
  curl_easy_cleanup(handle);

  CURLSH* share = curl_share_init();
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, 999), CURLSHE_BAD_OPTION);
  EXPECT_EQ(curl_share_cleanup(share), CURLSHE_OK);

  curl_slist* list = curl_slist_append(nullptr, "Accept: text/xml");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "Accept: text/xml");
  curl_slist_free_all(list);
}

}  // namespace
