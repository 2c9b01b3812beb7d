// Sets up containers and blobs in the storage emulator with its development account and writes
// a container access query for each container.
// Usage: node blob_setup.js <https port> <blobs.json> <out.json>
//   blobs: {"<container>": {"<blob name>": "<file holding the bytes>", ...}, ...}
//   out:  {"<container>": "<access query text>", ...}
'use strict';
const fs = require('fs');
const blob = require('@azure/storage-blob');

// The emulator's own development account, taken from the emulator's package.
const constants = require('azurite/dist/src/common/utils/constants');
const account = constants.EMULATOR_ACCOUNT_NAME;
const key = constants.EMULATOR_ACCOUNT_KEY.toString('base64');

async function main() {
  const [port, wantedFile, outFile] = process.argv.slice(2);
  const credential = new blob.StorageSharedKeyCredential(account, key);
  const service = new blob.BlobServiceClient(`https://127.0.0.1:${port}/${account}`, credential);
  const wanted = JSON.parse(fs.readFileSync(wantedFile, 'utf8'));
  const out = {};
  for (const [container, blobs] of Object.entries(wanted)) {
    const client = service.getContainerClient(container);
    await client.createIfNotExists();
    for (const [name, file] of Object.entries(blobs)) {
      const data = fs.readFileSync(file);
      await client.getBlockBlobClient(name).upload(data, data.length);
    }
    const expiresOn = new Date(Date.now() + 3600 * 1000);
    out[container] = blob.generateBlobSASQueryParameters(
        {containerName: container, permissions: blob.ContainerSASPermissions.parse('r'), expiresOn},
        credential).toString();
  }
  fs.writeFileSync(outFile, JSON.stringify(out));
}
main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
