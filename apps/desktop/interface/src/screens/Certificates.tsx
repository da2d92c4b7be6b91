// The local certificate authority, its trust, and the domain certificates.
import {
  AlertTriangle,
  Check,
  Clock,
  Download,
  FileKey,
  FolderOpen,
  KeyRound,
  Lock,
  RefreshCw,
  ShieldOff,
  Trash2,
} from "lucide-react";
import { useId, useState } from "react";

import { ConfirmDialog } from "../components/ConfirmDialog";
import { useToast } from "../components/Toast";
import { buttonClass, DialogHeader, listCardClass, ModalFrame, Spinner } from "../components/ui";
import {
  useCaCertificate,
  useCaPath,
  useCaTrustStatus,
  useCertificates,
  useDeleteCertificate,
  useGenerateCertificate,
  useRevealInFinder,
  useSaveFile,
  useTrustCa,
  useUntrustCa,
} from "../hooks/queries";
import { plural } from "../lib/format";
import { errorText, failureText } from "../lib/errors";
import { showSaveDialog } from "../lib/services";
import type { CertificateInfo } from "../lib/types";

/** The keychain prompt was dismissed: the core says "User cancelled". */
export const isCancelled = (error: unknown) => /cancelled|canceled/.test(errorText(error));

export const CA_SAVE_OPTIONS = Object.freeze({
  defaultPath: "pondwisp-ca.crt",
  filters: [{ name: "Certificate", extensions: ["crt", "pem"] }],
});

export function CertificatesScreen() {
  const list = useCertificates();
  const { data: trusted = false } = useCaTrustStatus();
  const trust = useTrustCa();
  const untrust = useUntrustCa();
  const regenerate = useGenerateCertificate();
  const remove = useDeleteCertificate();
  const caPath = useCaPath();
  const caText = useCaCertificate();
  const reveal = useRevealInFinder();
  const save = useSaveFile();
  const { showToast } = useToast();

  const [confirmUntrust, setConfirmUntrust] = useState(false);
  const [deleting, setDeleting] = useState<string | null>(null);

  if (list.isLoading) {
    return (
      <div className="flex h-64 items-center justify-center" role="status" aria-label="Loading certificates">
        <RefreshCw size={22} className="animate-spin text-stripe" aria-hidden="true" />
      </div>
    );
  }

  const certificates = list.data ?? [];
  const ca = certificates.find((c) => c.isCa);
  const domainCerts = certificates.filter((c) => !c.isCa);

  const doTrust = async () => {
    try {
      await trust.mutateAsync();
      showToast("success", "Certificate trusted successfully");
    } catch (e) {
      console.error("Trust CA result:", errorText(e));
      if (!isCancelled(e)) showToast("error", failureText("Failed to trust certificate: ", e));
    }
  };

  const doUntrust = async () => {
    setConfirmUntrust(false);
    try {
      await untrust.mutateAsync();
      showToast("success", "Certificate removed from keychain");
    } catch (e) {
      console.error("Failed to untrust CA:", errorText(e));
      if (!isCancelled(e)) showToast("error", failureText("Failed to remove certificate: ", e));
    }
  };

  const doRegenerate = async (domain: string) => {
    try {
      await regenerate.mutateAsync(domain);
      showToast("success", `Certificate for ${domain} regenerated`);
    } catch (e) {
      console.error("Failed to regenerate certificate:", errorText(e));
      showToast("error", failureText("Failed to regenerate certificate: ", e));
    }
  };

  const doDelete = async (domain: string) => {
    try {
      await remove.mutateAsync(domain);
      showToast("success", `Certificate for ${domain} deleted`);
    } catch (e) {
      console.error("Failed to delete certificate:", errorText(e));
      showToast("error", failureText("Failed to delete certificate: ", e));
    } finally {
      setDeleting(null);
    }
  };

  const doReveal = async () => {
    try {
      const path = await caPath.mutateAsync();
      await reveal.mutateAsync(path);
    } catch (e) {
      console.error("Failed to reveal CA:", errorText(e));
      showToast("error", failureText("Failed to reveal certificate: ", e));
    }
  };

  const doSave = async () => {
    try {
      const pem = await caText.mutateAsync();
      const path = await showSaveDialog(CA_SAVE_OPTIONS);
      if (!path) return;
      await save.mutateAsync({ path, content: pem });
      showToast("success", "CA certificate saved successfully");
    } catch (e) {
      console.error("Failed to download CA:", errorText(e));
      showToast("error", failureText("Failed to save certificate: ", e));
    }
  };

  const regeneratingDomain = regenerate.isPending ? regenerate.variables : undefined;

  return (
    <div className="mx-auto w-full max-w-5xl space-y-8 px-8 py-6">
      {ca && (
        <section>
          <h3 className="mb-3 text-[13px] font-semibold text-text-primary">Root Certificate Authority</h3>
          <CaCard
            ca={ca}
            trusted={trusted}
            trusting={trust.isPending}
            untrusting={untrust.isPending}
            onTrust={() => void doTrust()}
            onUntrust={() => setConfirmUntrust(true)}
            onReveal={() => void doReveal()}
            onSave={() => void doSave()}
          />
        </section>
      )}

      <section>
        <div className="mb-3 flex items-center justify-between">
          <h3 className="text-[13px] font-semibold text-text-primary">Domain Certificates</h3>
          <span className="text-[12px] text-text-tertiary" data-testid="certificate-count">
            {plural(domainCerts.length, "certificate")}
          </span>
        </div>
        {domainCerts.length === 0 ? (
          <div className="flex items-center gap-4 rounded-xl border border-border-light bg-surface-0 p-5">
            <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-xl bg-surface-2 text-text-tertiary">
              <FileKey size={19} aria-hidden="true" />
            </div>
            <div>
              <p className="text-[14px] font-semibold text-text-primary">No domain certificates</p>
              <p className="text-[13px] text-text-secondary">
                Certificates are generated automatically when you create domains with HTTPS enabled
              </p>
            </div>
          </div>
        ) : (
          <div className="stagger-children flex flex-col gap-3">
            {domainCerts.map((c) => (
              <div
                key={c.domain}
                className={`flex items-center gap-4 ${listCardClass}`}
                data-testid="domain-certificate"
              >
                <div
                  className={`flex h-10 w-10 shrink-0 items-center justify-center rounded-xl ${
                    trusted ? "bg-success-bg text-success" : "bg-surface-2 text-text-tertiary"
                  }`}
                >
                  <Lock size={18} aria-hidden="true" />
                </div>
                <div className="min-w-0 flex-1">
                  <p className="flex items-center gap-1.5 truncate text-[14px] font-semibold text-text-primary">
                    <span className="truncate">{c.domain}</span>
                    {trusted && <Check size={14} className="shrink-0 text-success" aria-label="Trusted" />}
                  </p>
                  <p className="text-[12px] text-text-tertiary">Expires: {c.expiresAt}</p>
                </div>
                <button
                  type="button"
                  onClick={() => void doRegenerate(c.domain)}
                  disabled={regeneratingDomain === c.domain}
                  className={`${buttonClass.secondary} py-1.5`}
                >
                  <RefreshCw
                    size={14}
                    className={regeneratingDomain === c.domain ? "animate-spin" : ""}
                    aria-hidden="true"
                  />
                  Regenerate
                </button>
                <button
                  type="button"
                  onClick={() => setDeleting(c.domain)}
                  aria-label={`Delete certificate for ${c.domain}`}
                  className={`${buttonClass.icon} hover:bg-error-bg hover:text-error`}
                >
                  <Trash2 size={15} aria-hidden="true" />
                </button>
              </div>
            ))}
          </div>
        )}
      </section>

      {confirmUntrust && <UntrustDialog onClose={() => setConfirmUntrust(false)} onConfirm={() => void doUntrust()} />}

      {deleting && (
        <ConfirmDialog
          title="Delete Certificate"
          subtitle="This action cannot be undone"
          description={
            <>
              Are you sure you want to delete the certificate for{" "}
              <span className="font-medium text-text-primary">{deleting}</span>? The certificate will be regenerated
              automatically when the domain is enabled.
            </>
          }
          confirmLabel="Delete"
          variant="danger"
          busyLabel="Deleting..."
          isLoading={remove.isPending}
          onClose={() => setDeleting(null)}
          onConfirm={() => void doDelete(deleting)}
        />
      )}
    </div>
  );
}

function CaCard({
  ca,
  trusted,
  trusting,
  untrusting,
  onTrust,
  onUntrust,
  onReveal,
  onSave,
}: {
  ca: CertificateInfo;
  trusted: boolean;
  trusting: boolean;
  untrusting: boolean;
  onTrust: () => void;
  onUntrust: () => void;
  onReveal: () => void;
  onSave: () => void;
}) {
  return (
    <div
      className={`rounded-2xl border p-5 ${trusted ? "border-success/25 bg-success-bg" : "border-warning/25 bg-warning-bg"}`}
      data-testid="ca-card"
    >
      <div className="flex items-start gap-4">
        <div
          className={`flex h-11 w-11 shrink-0 items-center justify-center rounded-xl bg-surface-0/70 ${
            trusted ? "text-success" : "text-warning"
          }`}
        >
          <KeyRound size={20} aria-hidden="true" />
        </div>
        <div className="min-w-0 flex-1">
          <div className="flex flex-wrap items-center gap-2">
            <h4 className="text-[15px] font-semibold text-text-primary">{ca.domain}</h4>
            <span
              className={`inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-[11px] font-semibold text-white ${
                trusted ? "bg-success" : "bg-warning"
              }`}
            >
              {trusted ? <Check size={11} aria-hidden="true" /> : <AlertTriangle size={11} aria-hidden="true" />}
              {trusted ? "Trusted" : "Not Trusted"}
            </span>
          </div>
          <p className="mt-1.5 text-[13px] leading-relaxed text-text-secondary">
            {trusted
              ? "This certificate is trusted by your system. All domain certificates signed by this CA will be automatically trusted."
              : "Add this certificate to your system keychain to enable HTTPS for all .localhost domains."}
          </p>
          <p className="mt-2 flex items-center gap-1.5 text-[12px] text-text-tertiary">
            <Clock size={12} aria-hidden="true" />
            Expires: {ca.expiresAt}
          </p>
          <div className="mt-4 flex flex-wrap items-center gap-2">
            {trusted ? (
              <button type="button" onClick={onUntrust} disabled={untrusting} className={buttonClass.danger}>
                {untrusting ? <Spinner size={14} /> : <ShieldOff size={14} aria-hidden="true" />}
                {untrusting ? "Removing..." : "Untrust"}
              </button>
            ) : (
              <button type="button" onClick={onTrust} disabled={trusting} className={buttonClass.primary}>
                {trusting && <Spinner size={14} />}
                {trusting ? "Trusting..." : "Trust Certificate"}
              </button>
            )}
            <button type="button" onClick={onReveal} title="Reveal in Finder" className={buttonClass.outline}>
              <FolderOpen size={14} aria-hidden="true" />
              Reveal
            </button>
            <button type="button" onClick={onSave} title="Save certificate to a location" className={buttonClass.outline}>
              <Download size={14} aria-hidden="true" />
              Save As
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}

function UntrustDialog({ onClose, onConfirm }: { onClose: () => void; onConfirm: () => void }) {
  const titleId = useId();
  return (
    <ModalFrame onClose={onClose} labelledBy={titleId}>
      <DialogHeader
        icon={ShieldOff}
        tile="bg-warning-bg text-warning"
        title="Remove Certificate Trust?"
        subtitle="This will affect HTTPS for all domains"
        titleId={titleId}
      />
      <div className="mt-5 rounded-xl border border-border-light bg-surface-1 p-4">
        <p className="text-[12.5px] font-semibold text-text-primary">After removing trust:</p>
        <ul className="mt-2 list-disc space-y-1 pl-5 text-[13px] text-text-secondary">
          <li>Browsers will show security warnings for .localhost domains</li>
          <li>HTTPS connections will appear as "Not Secure"</li>
          <li>You'll need to trust the certificate again to restore HTTPS</li>
        </ul>
      </div>
      <div className="mt-6 flex justify-end gap-2">
        <button type="button" onClick={onClose} className={buttonClass.secondary}>
          Cancel
        </button>
        <button
          type="button"
          onClick={onConfirm}
          className="inline-flex items-center gap-2 rounded-lg bg-error px-4 py-2 text-[13px] font-medium text-white shadow-sm transition-opacity hover:opacity-90"
        >
          <ShieldOff size={14} aria-hidden="true" />
          Remove Trust
        </button>
      </div>
    </ModalFrame>
  );
}
