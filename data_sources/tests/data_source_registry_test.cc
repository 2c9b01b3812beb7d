// The registry: services made at load, accounts, data sources, releases and thread data sources.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <kovrane/base/threads.h>
#include <kovrane/data_sources/data_source_curl.h>
#include <kovrane/data_sources/data_source_file.h>
#include <kovrane/data_sources/data_source_manager.h>
#include "data_source_fixture.h"
#include "test_support/clock.h"

namespace {

// Exercises the process-wide DataSourceManager from the outside: a service is looked up by name,
// an account is got or created in it, and data sources are made either through the account or
// through the manager. The manager is shared state that outlives each test, so accounts and data
// sources registered by one test can still be there in the next, and the tests keep apart by using
// names of their own. The shutdown test empties the manager and must initialize it again before it
// ends. The last test leaves the manager alone and drives a ManagerLock of its own from two
// threads.
DataSourceManager& Registry() { return DataSourceManager::Get(); }

// Gives null when the service is missing, so callers can assert on the result. An account that
// already exists under the name comes back as the same object.
std::shared_ptr<DataSourceAccount> Account(const char16_t* service, const char16_t* name,
                                           const char16_t* identifier = u"id") {
  auto found = Registry().getService(service);
  return found != nullptr ? found->getOrCreateAccount(name, identifier, u"key") : nullptr;
}

TEST(DataSourceRegistryTest, ThreeServicesFromLoad) {
  for (const char16_t* name :
       {u"DataSourceServiceFile", u"DataSourceServiceAzureCURL", u"DataSourceServiceCURL"}) {
    auto service = Registry().getService(name);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->getServiceName(), name);
  }
  // Initializing again while the services are in place still reports success.
  EXPECT_TRUE(DataSourceManager::Initialize());
  // The name decides, not the object: a newly made service is refused because its name is taken.
  EXPECT_EQ(
      Registry().addService(std::make_shared<DataSourceServiceCURL>(u"DataSourceServiceCURL")),
      DataSourceStatus::Status_Error_Service_Exists);
  EXPECT_EQ(Registry().addService(nullptr), DataSourceStatus::Status_Error);
}

TEST(DataSourceRegistryTest, AccountsOfEachService) {
  auto file = Account(u"DataSourceServiceFile", u"local");
  // The cast checks the concrete account class that each service makes, which the base pointer
  // hides.
  ASSERT_NE(std::dynamic_pointer_cast<DataSourceAccountFile>(file), nullptr);
  EXPECT_EQ(file->getServiceName(), u"DataSourceServiceFile");
  EXPECT_EQ(file->getAccountName(), u"local");
  EXPECT_EQ(Account(u"DataSourceServiceFile", u"local"), file);  // the same object

  auto web = Account(u"DataSourceServiceCURL", u"web");
  ASSERT_NE(std::dynamic_pointer_cast<DataSourceAccountCURL>(web), nullptr);
  EXPECT_EQ(web->getServiceName(), u"DataSourceServiceCURL");
  EXPECT_EQ(web->getAccountKind(), DataSourceAccount::KindPlain);

  auto blob = Account(u"DataSourceServiceAzureCURL", u"blob", u"acct");
  ASSERT_NE(std::dynamic_pointer_cast<DataSourceAccountAzureCURL>(blob), nullptr);
  EXPECT_EQ(blob->getServiceName(), u"DataSourceServiceAzureCURL");
  EXPECT_EQ(blob->getAccountIdentifier(), u"acct");
  EXPECT_EQ(blob->getAccountKind(), DataSourceAccount::KindAzureBlob);

  // A refused setAccount must leave the account as it was: the Azure account still has "acct"
  // after the call with an empty identifier.
  EXPECT_EQ(web->setAccount(u"", u"i", u"k"), DataSourceStatus::Status_Error_Account_Invalid);
  EXPECT_EQ(blob->setAccount(u"blob", u"", u"k"), DataSourceStatus::Status_Error_Account_Invalid);
  EXPECT_EQ(blob->getAccountIdentifier(), u"acct");
  // The file account refuses with the general error code, not with the account-invalid one of the
  // two web kinds.
  EXPECT_EQ(file->setAccount(u"", u"", u""), DataSourceStatus::Status_Error);
}

TEST(DataSourceRegistryTest, ConstructorsTakeNamesOnlyInOrder) {
  // A constructor cannot return a status, so refused arguments show only as empty fields. Here the
  // empty name also keeps the valid "id" from being stored.
  DataSourceAccountCURL nameless(u"", u"id", u"key");
  EXPECT_TRUE(nameless.getServiceName().empty());
  EXPECT_TRUE(nameless.getAccountIdentifier().empty());
  // The Azure account needs an identifier as well: without one, even the valid name "a" is not
  // taken.
  DataSourceAccountAzureCURL noIdentifier(u"a", u"", u"key");
  EXPECT_TRUE(noIdentifier.getServiceName().empty());
  EXPECT_TRUE(noIdentifier.getAccountName().empty());
  // The file account takes the service name first, and when that is empty the account name after
  // it is dropped too.
  DataSourceAccountFile noService(u"", u"a", u"id", u"key");
  EXPECT_TRUE(noService.getAccountName().empty());
}

// Two services may each hold an account of the same name. A lookup by name alone then has to
// choose, and the Azure one wins.
TEST(DataSourceRegistryTest, FindAccountPrefersTheAzureService) {
  auto web = Account(u"DataSourceServiceCURL", u"shared-name");
  auto blob = Account(u"DataSourceServiceAzureCURL", u"shared-name", u"acct");
  ASSERT_NE(web, blob);
  EXPECT_EQ(Registry().findAccount(u"shared-name"), blob);
  // The call is made on the plain web account, yet the data source ends up with the Azure account
  // of that name. Code that shares a name between services must not expect the account it called.
  auto made = web->getOrCreateDataSource(u"through-web", DataSourceSession(u"c"));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->getAccount(), blob);
  EXPECT_EQ(Registry().findAccount(u"nobody"), nullptr);
}

TEST(DataSourceRegistryTest, GetOrCreateKeepsTheAccountAndTakesSessionAndPrefix) {
  auto first = Account(u"DataSourceServiceFile", u"first");
  auto second = Account(u"DataSourceServiceFile", u"second");
  first->setPrefixPath(DataSourceURL(u"C:/one"));
  second->setPrefixPath(DataSourceURL(u"C:/two"));
  // A new data source takes its prefix path from the account it is made with.
  auto made = Registry().getOrCreateDataSource(u"ds", first, DataSourceSession(u"k1"));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->getName(), u"ds");
  EXPECT_EQ(made->getPrefixPath().getPath(), u"C:/one");
  // The name "ds" is already registered, so the same object comes back. It keeps its first account
  // but now carries the session "k2" and the prefix path of the second account, a mix that callers
  // must expect.
  auto again = Registry().getOrCreateDataSource(u"ds", second, DataSourceSession(u"k2"));
  EXPECT_EQ(again, made);
  EXPECT_EQ(again->getAccount(), first);
  EXPECT_EQ(again->getSession().getSessionKey(), u"k2");
  EXPECT_EQ(again->getPrefixPath().getPath(), u"C:/two");
  // createDataSource replaces the registered one.
  auto replaced = first->createDataSource(u"ds", DataSourceSession(u"k3"));
  ASSERT_NE(replaced, nullptr);
  // The old object is still held by the test, so the new one cannot have the same address and the
  // comparison is meaningful.
  EXPECT_NE(replaced, made);
  EXPECT_EQ(Registry().dataSources().get(u"ds"), replaced);
  EXPECT_EQ(Registry().getOrCreateDataSource(u"x", nullptr, DataSourceSession()), nullptr);
}

TEST(DataSourceRegistryTest, CachingFlagIsCopiedIntoNewDataSources) {
  auto web = Account(u"DataSourceServiceCURL", u"caching");
  web->setCachingEnabled(true);
  auto on = web->createDataSource(u"cached-on", DataSourceSession());
  // Switched off before either data source is checked: the first must still say true, which shows
  // that it holds a copy from its creation and does not ask the account.
  web->setCachingEnabled(false);
  auto off = web->createDataSource(u"cached-off", DataSourceSession());
  EXPECT_TRUE(on->getCacheEnabled());
  EXPECT_FALSE(off->getCacheEnabled());
}

TEST(DataSourceRegistryTest, DestroyDataSource) {
  EXPECT_EQ(Registry().destroyDataSource(nullptr), DataSourceStatus::Status_OK);
  auto file = Account(u"DataSourceServiceFile", u"destroying");
  // makeDataSource builds an object without registering it, so destroying it through the manager
  // finds nothing and fails. A null pointer, in contrast, counts as success.
  auto unregistered = file->makeDataSource(file, DataSourceSession());
  EXPECT_EQ(Registry().destroyDataSource(unregistered), DataSourceStatus::Status_Error);
  auto made = file->createDataSource(u"to-destroy", DataSourceSession());
  EXPECT_EQ(Registry().destroyDataSource(made), DataSourceStatus::Status_OK);
  // Destroying takes the entry out of the registry; the object itself lives on while the test
  // holds it.
  EXPECT_EQ(Registry().dataSources().get(u"to-destroy"), nullptr);
}

TEST(DataSourceRegistryTest, DestroyDataSourcesBySession) {
  auto file = Account(u"DataSourceServiceFile", u"sessions");
  file->createDataSource(u"s-a1", DataSourceSession(u"a"));
  file->createDataSource(u"s-a2", DataSourceSession(u"a"));
  file->createDataSource(u"s-b", DataSourceSession(u"b"));
  // A session built anew matches by its key, so both data sources of "a" go in one call and the
  // one of "b" stays.
  EXPECT_EQ(Registry().destroyDataSources(DataSourceSession(u"a")), DataSourceStatus::Status_OK);
  EXPECT_EQ(Registry().dataSources().get(u"s-a1"), nullptr);
  EXPECT_EQ(Registry().dataSources().get(u"s-a2"), nullptr);
  EXPECT_NE(Registry().dataSources().get(u"s-b"), nullptr);
}

TEST(DataSourceRegistryTest, ReleaseAccountCountsReferences) {
  auto service = Registry().getService(u"DataSourceServiceFile");
  EXPECT_EQ(service->releaseAccount(u"never-made"), DataSourceStatus::Status_Error);

  auto account = service->getOrCreateAccount(u"held", u"", u"");
  auto extra1 = account;
  auto extra2 = account;
  account->createDataSource(u"held-ds", DataSourceSession());
  // Status_OK does not mean that the account is gone. Three client references and the data
  // source's keep it registered here, and its data source with it.
  EXPECT_EQ(service->releaseAccount(u"held"), DataSourceStatus::Status_OK);
  EXPECT_EQ(service->get(u"held"), account);  // held by the client and its data source
  EXPECT_NE(Registry().dataSources().get(u"held-ds"), nullptr);

  // The data source's reference counts like a client's: only it is left now.
  extra1.reset();
  extra2.reset();
  account.reset();
  // With the client references dropped, the same call removes the account and its data source as
  // well.
  EXPECT_EQ(service->releaseAccount(u"held"), DataSourceStatus::Status_OK);
  EXPECT_EQ(service->get(u"held"), nullptr);
  EXPECT_EQ(Registry().dataSources().get(u"held-ds"), nullptr);
}

TEST(DataSourceRegistryTest, ReleaseAccountWithACacheAccountOfTheSameService) {
  // Both accounts in one service: the cache account is released after the service's mutex is
  // left, so this does not lock it twice.
  auto service = MemoryServiceRegistered();
  auto cloud = service->getOrCreateAccount(u"cloud-same", u"", u"");
  auto cache = service->getOrCreateAccount(u"cache-same", u"", u"");
  ASSERT_EQ(cloud->setCacheAccount(cache), DataSourceStatus::Status_OK);
  // Both client references must go first, because an account that clients still hold stays
  // registered. After this the service and the cloud account are what keeps the cache account.
  cache.reset();
  cloud.reset();
  EXPECT_EQ(service->releaseAccount(u"cloud-same"), DataSourceStatus::Status_OK);
  EXPECT_EQ(service->get(u"cloud-same"), nullptr);
  EXPECT_EQ(service->get(u"cache-same"), nullptr);
}

TEST(DataSourceRegistryTest, ThreadDataSourcesAreNamedAndSeparate) {
  auto file = Account(u"DataSourceServiceFile", u"tiles");
  const DataSourceSession session(u"t");
  // The name is the account's name, "_thread-" and the thread's id in decimal, so each thread
  // finds its own data source again by name.
  auto mine = Registry().getOrCreateThreadDataSource(file, session);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(
      mine->getName(), u"tiles_thread-" + [] {
        std::string digits = std::to_string(KvThreadUtilities::GetCurrentThreadId());
        // Decimal digits are ASCII, so widening them one by one gives the right UTF-16 text.
        return std::u16string(digits.begin(), digits.end());
      }());
  EXPECT_EQ(file->getOrCreateThreadDataSource(session), mine);

  std::shared_ptr<DataSource> theirs;
  std::thread other([&] { theirs = file->getOrCreateThreadDataSource(session); });
  // The join makes the write to the shared pointer visible here before it is read.
  other.join();
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);
  EXPECT_NE(theirs->getName(), mine->getName());
  EXPECT_EQ(Registry().getOrCreateThreadDataSource(nullptr, session), nullptr);
}

TEST(DataSourceRegistryTest, ShutdownRemovesServicesAndInitializeBringsThemBack) {
  auto file = Account(u"DataSourceServiceFile", u"before-shutdown");
  auto ownData = file->createDataSource(u"shutdown-ds", DataSourceSession());
  // The test still holds the account and the data source, so the checks below show that the
  // registry forgets them even while clients keep them alive.
  DataSourceManager::Shutdown();
  EXPECT_EQ(Registry().getService(u"DataSourceServiceFile"), nullptr);
  EXPECT_EQ(Registry().dataSources().get(u"shutdown-ds"), nullptr);
  EXPECT_EQ(Registry().findAccount(u"before-shutdown"), nullptr);
  // Later tests need the services back. They return empty: the account made before the shutdown is
  // not restored.
  EXPECT_TRUE(DataSourceManager::Initialize());
  ASSERT_NE(Registry().getService(u"DataSourceServiceFile"), nullptr);
  EXPECT_EQ(Registry().getService(u"DataSourceServiceFile")->get(u"before-shutdown"), nullptr);
}

TEST(DataSourceManagerLockTest, TheDeadlineIsOnTheProcessClock) {
  ManagerLock lock;
  EXPECT_TRUE(lock.lockWithin(0));  // free: taken at once, and again by its holder
  EXPECT_TRUE(lock.lockWithin(0));
  // The holder took the lock twice, so it must release it twice before another thread can have it.
  lock.unlock();
  lock.unlock();

  // One promise tells the main thread that the lock is held, the other tells the holder to let go,
  // so the order does not depend on sleeps.
  std::promise<void> taken, release;
  std::thread holder([&] {
    if (lock.lockWithin(0)) {
      taken.set_value();
      release.get_future().wait();
      lock.unlock();
    }
  });
  taken.get_future().wait();
  EXPECT_FALSE(lock.lockWithin(0));
  {
    // Three reads pass 30 s on the clock: the wait gives up long before 30 s of real time.
    test_support::ManualClock clock(1000000000, 10000000000);
    test_support::ScopedClock installed(clock);
    // Real time is measured with the standard steady clock, separately from the installed one. The
    // limit of 10 s leaves a slow machine room and is still well below the 30 s asked for.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock.lockWithin(30000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  release.set_value();
  holder.join();
  // After the join the holder has unlocked, so the wait succeeds, now outside the block that
  // installed the manual clock.
  EXPECT_TRUE(lock.lockWithin(30000));
  lock.unlock();
}

}  // namespace
